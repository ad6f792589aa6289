// Private files as a careless person leaves them in a site folder, one of
// each kind that the hosted-site tools must never send: keys by their name
// or only by their bytes, text in UTF-16 or a single-byte encoding, tokens
// and link passwords in page code, a password in an HTML comment, password
// databases. Vendor-shaped tokens are built at run time so that no literal
// in the source tree looks like a real credential.
#pragma once

#include <string>
#include <vector>

namespace tq::handlers::testing {

struct PrivateFileCase {
  const char* name;
  std::string file;  // inside the site, "/"-separated
  std::string content;
  std::string reason;  // the words of the refusal after the file's name
};

inline std::string utf16le_with_mark(std::string_view ascii) {
  std::string out = "\xFF\xFE";
  for (char c : ascii) {
    out.push_back(c);
    out.push_back('\0');
  }
  return out;
}

inline std::vector<PrivateFileCase> private_file_cases() {
  const std::string key = "looks like a private key";
  const std::string credentials = "looks like it holds passwords or credentials";
  const std::string openssh = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n"
                              "-----END OPENSSH PRIVATE KEY-----\n";
  const std::string putty =
      "PuTTY-User-Key-File-3: ssh-ed25519\nEncryption: none\nComment: bob\nPublic-Lines: 2\n"
      "AAAAC3NzaC1lZDI1NTE5AAAAIOkq\nPl8bHm1cHj3Ud0aKkK2s\nPrivate-Lines: 1\nAAAAIDq3M0sT0nYpBq\n"
      "Private-MAC: 4a5b6c7d8e9f\n";
  return {
      {"a PGP private key", "keys/secret.asc",
       "-----BEGIN PGP PRIVATE KEY BLOCK-----\n\nlFgEZmX0ZhYJKwYBBAHaRw8BAQdA\n=oLzU\n-----END PGP PRIVATE KEY BLOCK-----\n",
       key},
      {"a PuTTY key by its name", "bob.ppk", putty, key},
      {"a PuTTY key by its bytes", "keys.txt", putty, key},
      {"a key before a stray byte", "notes.txt", openssh + "\xFF", key},
      {"a binary OpenPGP secret key", "backup/me.gpg", std::string("\x94\x58\x04\x66\x65\xF4\x66\x16\x09\x2B", 10),
       key},
      {"a password in UTF-16", "notes.txt", utf16le_with_mark("Router\r\npassword: hunter2\r\n"), credentials},
      {"a password in Latin-1", "zugang.txt", "Zug\xE4nge\npassword: hunter2\n", credentials},
      {"a Stripe secret key in a script", "app.js",
       "const STRIPE_SECRET_KEY = \"sk" + std::string("_live_") + "4eC39HqLyjWDarjtT1zdp7dc\";\n", credentials},
      {"an AWS secret in a script", "config.js",
       "AWS_SECRET_ACCESS_KEY=\"wJalrXUtnFEMI/K7MDENG/" + std::string("bPxRfiCYEXAMPLEKEY") + "\";\n",
       credentials},
      {"a link password in a script", "env.js",
       "window.env = {\"DATABASE_URL\":\"postgres://admin:hunter2@db.harbor.example/app\"};\n", credentials},
      {"a password in an HTML comment", "admin.html", "<h1>Admin</h1>\n<!-- db password: hunter2 -->\n",
       credentials},
      {"a password database", "vault.kdbx", std::string("\x03\xD9\xA2\x9A\x67\xFB\x4B\xB5\0\0\x04\0", 12), credentials},
      {"a keychain", "login.keychain", std::string("kych\0\x01\0\0", 8), credentials},
  };
}

}  // namespace tq::handlers::testing
