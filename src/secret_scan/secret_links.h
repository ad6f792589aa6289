// The link rule of the secret scan: a link keeps its address and loses only
// its credential parts, each replaced by "[redacted: url credentials]":
//   - the password of the user information ("scheme://user:password@host");
//   - the values of query parameters named like a secret or a signature
//     ("?access_token=...", "&sig=...", "X-Amz-Signature=...");
//   - in webhook links ("hook" in the host or the path), the path segments
//     that look like keys (16 or more token characters, mixed enough).
// Document ids, file names and other path segments stay, however random.
// Pure function.
#pragma once

#include <string>
#include <string_view>

namespace tq::secret_scan {

// Whether it replaced anything in the line.
bool redact_link_credentials(std::string& line);

// Whether a link of the line carries a password in its user information,
// other than what reads as a stand-in for one ("user:${DB_PASSWORD}@",
// "user:password@", "user:<password>@", "user:****@", "user:changeme@" in
// an example). A password that merely holds such a word is real
// ("admin:MySecret123@", "admin:password123@").
bool holds_link_password(std::string_view line);

}  // namespace tq::secret_scan
