// The one rule of what the hosted-site tools never send off this computer,
// the outgoing check of the daemon's Live client (live/outgoing_files.h),
// so that every upload is judged by it: each file of a launch, from a
// folder or passed inline, and what storage_save sends, under the name it
// is saved as. Pure functions over a file's name and bytes.
//
// By name, the key and credential files only: a private key ("*.pem",
// "*.key", "*.p12", "*.pfx", "*.ppk", and the names ssh-keygen gives one,
// "id_rsa", "id_ed25519" and their kin, any letter case, also with the
// endings a compressor or a copy adds, "id_ed25519.xz", "id_rsa.bak.gz",
// "id_rsa~", "id_rsa (2)", whose bytes may show nothing; other names that
// start with "id_" are judged by what they hold), a password database or keychain ("*.kdbx", "*.keychain",
// "*.keychain-db"), and a list, table, document or configuration named for
// the credentials it holds, its name's last word "password(s)", "passwd" or "credential(s)"
// ("passwords.txt", "aws-credentials.json", "passwd"). Two of these names
// also hold what a site hands out, and go when their bytes show it: a
// "*.pem" or "*.key" holding only certificates and public keys (PEM, DER
// or OpenPGP), a "*.key" that is a ZIP archive (a Keynote deck, judged by
// what it holds), and a translation file whose name ends in "password"
// ("forgot-password.json", "locales/de/password.json"). Every other file,
// pages and posts about passwords among them ("forgot-password.html",
// "choosing-good-passwords.md", "password-reset.json"), is judged by what
// it holds.
//
// By content, in the bytes of any file and in its text: a private key (a
// PEM or OpenPGP BEGIN boundary followed by a body that decodes to a key's
// structure, a JSON Web Key with its private members, .NET's RSAKeyValue
// with its private parts, an SSH.com key, a PuTTY key file,
// an age identity, or one of the binary forms of binary_keys.h: DER, an
// OpenPGP secret-key packet opening the file, a Tor secret key, a JKS,
// JCEKS or PKCS#12 keystore), and the
// credentials the secret scan never mistakes page code for
// (holds_sure_credential: vendor tokens that are secret wherever they
// stand, a link's password other than a stand-in for one, a password
// stated in an HTML comment). In the text of a file that is not part of a
// page, also any credential the secret scan knows by its shape
// (holds_credential), such as a "config.json" holding an API key; a value
// that is only the label of its key ("password": "Password" in a
// translation file) is none; nor is what the credentials file of a
// well-known tool keeps under a neutral name anything but a credential (a
// registry login's "auth", a Terraform, Kaggle or Azure token). Page files
// (and the source maps of their scripts and style sheets, and the
// CommonJS modules and type declarations a library ships beside its
// scripts, "*.cjs", "*.d.ts", "*.d.cts", "*.d.mts", with their maps) are
// spared that rule because a page's code carries form field names and
// constants the assignment rule would mistake for values.
//
// A file's text is its bytes when they are UTF-8, its UTF-16 after a
// byte-order mark or, without one, when every other byte is NUL, and
// otherwise, when the bytes hold no NUL and few control characters
// (Latin-1, Windows-1252 and their kin), its bytes read as the ingest reads
// a text file; a binary file is judged by its bytes, and an Excel workbook
// also by its cells' text as ingest reads it (sources/xlsx_text.h), so a
// list of passwords kept as a spreadsheet is judged as its CSV would be.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tq::handlers {

struct PublishedFile {
  std::string_view path;                  // its last part is the name judged
  std::optional<std::string_view> bytes;  // the file itself; none: only the name is judged
};

// Why the file is never sent ("looks like a private key", "looks like it
// holds passwords or credentials"), or none; a file its key's name refuses
// ("id_rsa", "*.p12", whatever it holds; a "*.pem" or "*.key" whose bytes
// show neither a key nor only public keys, such as prose) is "named like a
// private key". Without the bytes, the names that content may clear are
// not refused: the bytes decide.
std::optional<std::string_view> private_file_reason(const PublishedFile& file);

}  // namespace tq::handlers
