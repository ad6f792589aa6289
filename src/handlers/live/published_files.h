// The one rule of what the hosted-site tools never send off this computer,
// applied to the file storage_save uploads and to every file a launch
// gathers. Pure functions over a file's name and bytes.
//
// By name: a private key ("*.pem", "*.key", "*.p12", "*.pfx", "*.ppk",
// "id_*", any letter case), a password database or keychain ("*.kdbx",
// "*.keychain", "*.keychain-db"), and a name with "credential", "password"
// or "passwd" in it unless the file is part of a page (HTML, CSS, scripts,
// images, fonts: "forgot-password.html" is a page, "passwords.txt" is not).
//
// By content, in the bytes of any file and in its text: a private key (a
// PEM or OpenPGP BEGIN boundary anywhere, a PuTTY key file, an OpenPGP
// secret-key packet opening a "*.gpg" file), and the credentials the secret
// scan never mistakes page code for (holds_sure_credential: vendor tokens
// that are secret wherever they stand, a link's password, a password stated
// in an HTML comment). In the text of a file that is not part of a page,
// also any credential the secret scan knows by its shape
// (holds_credential), such as a "config.json" holding an API key. Page
// files are spared that rule because a page's code carries form field names
// the assignment rule would mistake for values.
//
// A file's text is its bytes when they are UTF-8, its UTF-16 after a
// byte-order mark, and otherwise, when the bytes hold no NUL and few
// control characters (Latin-1, Windows-1252 and their kin), its bytes read
// as the ingest reads a text file; a binary file is judged by its bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::handlers {

struct PublishedFile {
  std::string_view path;                  // its last part is the name judged
  std::optional<std::string_view> bytes;  // the file itself; none: only the name is judged
};

// Why the file is never sent ("looks like a private key", "looks like it
// holds passwords or credentials"), or none.
std::optional<std::string_view> private_file_reason(const PublishedFile& file);

// The refusal of a launch that gathered such a file, naming the first one.
std::optional<std::string> refuse_private_files(const std::vector<PublishedFile>& files);

}  // namespace tq::handlers
