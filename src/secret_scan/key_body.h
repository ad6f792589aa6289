// Whether what follows a private key's BEGIN label is a key, judged by what
// its characters decode to rather than by how its lines look. The base64
// characters are gathered whatever separates them (line ends of any kind,
// blanks, HTML tags and character references, RTF control words, the
// escapes of a string, the pipes of a Markdown table, the marks of a comment
// or a quotation), decoded, and read by key_structure.h. A body that opens
// a key's structure is a key, whole or shortened; one that decodes to
// nothing of the kind (a placeholder, "XXXX", prose) is an example, and so
// is one cut short by a mark ("...", "…", "(truncated)", "<snip>",
// "[REDACTED]", "# rest omitted") before it shows 16 bytes of where the
// key keeps its secret: its framing and public part alone (the opening
// line every OpenSSH key of a kind shares, "MIIEpAIBAAKCAQEA" and the
// modulus after it), or stand-ins typed in place of its text ("xxxx").
//
// Reads at most 64 KiB of text past the label, stops at the next boundary
// and never reads past the next BEGIN label, which no body holds (not even
// where an armor header or a markup tag would be passed over): so no label
// costs more than the text up to the next one, and a text of many labels is
// read once. Pure functions.
#pragma once

#include <string_view>

namespace tq::secret_scan {

// `rest` starts right after the label's closing hyphens.
bool is_key_body(std::string_view rest);

}  // namespace tq::secret_scan
