// The secret scan that every extracted file text passes before it is cut into
// pieces, so that private keys, vendor tokens, passwords and other
// credentials never reach the store, the embedder or a client. It works line
// by line, replaces what it finds with "[redacted: <kind>]", never drops a
// line from the line structure and never fails.
//
// Rules, per line, in this order:
//   - private-key blocks: a line holding the BEGIN label of a PEM or
//     OpenPGP private key anywhere on it, whose body decodes to a key's
//     structure however the text shapes it (key_body.h), and the lines
//     after it up to the one holding the END label, 255 at most (none when
//     the END label is on the same line); prose naming the label, a
//     placeholder and a key's framing cut short are no key;
//   - the private lines of a PuTTY key file, as many as its
//     "Private-Lines:" line counts;
//   - what the whole file makes secret (secret_documents.h): the password
//     column of a password export, the values of a Kubernetes Secret, the
//     credentials of a kubeconfig's users, the tokens of the credentials
//     files of well-known tools (a registry login, Terraform, Kaggle,
//     Azure);
//   - twelve vendor token forms (AWS, GitHub, Anthropic, OpenAI, Slack,
//     Stripe, Supabase, Google, JWT, age identities), the clouds' documented example
//     keys (holds_documented_example_key) left out;
//   - on lines without a vendor form, the assignment rule over every
//     key/value pair of the line (secret_assignments.h), which in a
//     translation file leaves labels and messages for people;
//   - authorization headers, whatever their scheme;
//   - the credential parts of links (secret_links.h);
//   - high-entropy tokens, on every line; links are left whole and paths
//     judged segment by segment.
// Documentation's stand-ins for a secret (is_stand_in_secret) are kept by
// every rule alike, a vendor form's match judged with the cut mark after
// it. Each rule reads each byte of the text a bounded number of times,
// whatever the text holds: a file of one long line (a minified script, a
// sitemap) costs what the same bytes in lines cost, and a text made of what
// opens a rule's judgement over and over (BEGIN labels, PuTTY header lines,
// JSON objects that never close) what ordinary text costs.
// TAVELQUORN_SECRET_SCAN=0 switches scan_secrets off for the process.
//
// Owns the process-wide compiled vendor table (built once on first use,
// read-only afterwards); scans share nothing else and may run concurrently.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "secret_scan/secret_assignments.h"
#include "secret_scan/secret_tokens.h"

namespace tq::secret_scan {

inline constexpr std::string_view kRedactedTag = "redacted:secret";
inline constexpr std::string_view kRedactedMark = "[redacted: ";

struct SecretScanResult {
  std::string text;
  // Input lines replaced, changed or swallowed; 0 means text equals the input.
  uint64_t redacted_lines = 0;
};

SecretScanResult scan_secrets(std::string_view text);

// Whether the scan would replace anything in `text`, whatever
// TAVELQUORN_SECRET_SCAN says: that switch is about what ingest stores, not
// about what a program may show of an outside value.
bool would_redact(std::string_view text);

// Whether `text` holds a credential by a rule that knows its shape (a
// private key, a vendor token, a secret assignment, an authorization header,
// a link's credential part), leaving out the high-entropy guess, which a
// file of page code (integrity digests, minified names) trips without
// holding anything secret.
bool holds_credential(std::string_view text);

// Whether `text` holds a private key in a text form: the BEGIN boundary of
// a PEM or OpenPGP private key anywhere ("-----BEGIN OPENSSH PRIVATE
// KEY-----", "-----BEGIN PGP PRIVATE KEY BLOCK-----") with a body after it
// that decodes to a key's structure (key_body.h), an SSH.com key ("----
// BEGIN SSH2 ENCRYPTED PRIVATE KEY ----"), a PuTTY key file, an age
// identity ("AGE-SECRET-KEY-1...", "AGE-SECRET-KEY-PQ-1..."), or a JSON Web
// Key or RSAKeyValue with its private parts (structured_keys.h). Any
// bytes; the binary forms are binary_keys.h's.
bool holds_private_key(std::string_view text);

// Whether `text` holds a credential by a rule that page code (HTML, CSS,
// scripts) never trips without holding one: a private key, a vendor token
// that is secret wherever it stands (all but Google API keys and JSON Web
// Tokens, which browsers are handed by design), a link's password
// ("postgres://admin:hunter2@db"), and whatever holds_credential finds in
// the text of an HTML comment ("<!-- db password: hunter2 -->"). Any bytes,
// so a binary file is judged by it too.
bool holds_sure_credential(std::string_view text);

// The scan of one file's text: the text unchanged when nothing was found,
// else the scanned text, with "redacted:secret" added to the tags once.
std::string redact_secrets(std::string text, std::vector<std::string>& tags);

// Tests only: whether the scan is on for this process (read once).
bool secret_scan_enabled();

}  // namespace tq::secret_scan
