// Whether what follows a private key's BEGIN label is a key, judged by what
// its characters decode to rather than by how its lines look. The base64
// characters are gathered whatever separates them (line ends of any kind,
// blanks, HTML tags and character references, RTF control words, the
// escapes of a string, the pipes of a Markdown table, the marks of a comment
// or a quotation), decoded, and read by key_structure.h. A body that opens
// a key's structure is a key, shortened or whole; one that decodes to
// nothing of the kind (a placeholder, "XXXX", prose) is an example, and so
// is a key's bare framing cut short by a mark ("MIIEpAIBAAKCAQEA...",
// "(truncated)", "<snip>", "[REDACTED]", "# rest omitted").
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
