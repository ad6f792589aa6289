// Whether what follows a private key's BEGIN label is a key, judged by what
// its characters decode to rather than by how its lines look. The base64
// characters are gathered whatever separates them (line ends of any kind,
// blanks, HTML tags and character references, RTF control words, the
// escapes of a string, the pipes of a Markdown table, the marks of a comment
// or a quotation), decoded, and read by key_structure.h. A body that opens
// a key's structure is a key when whole; one that decodes to nothing of
// the kind (a placeholder, "XXXX", prose) is an example. A mark in it
// ("...", "…", a zero-width space or another invisible character,
// "(truncated)", "<snip>", "[REDACTED]", "…" in place of a line's end or
// middle) ends neither the body nor its judgement: every piece up to the
// END boundary, or to the prose after the key's lines, is read and placed
// where it can stand in the key (at least where the text puts it, since a
// mark only leaves characters out; each line at its own start where the
// lines are of one width; before the end a DER key's length gives), and
// the body is a key when the pieces together surely show 16 bytes of where
// the key keeps its secret (three eighths of a secret shorter than 43
// bytes). So a key shown with its framing and public part alone (the
// opening line every OpenSSH key of a kind shares, "MIIEpAIBAAKCAQEA" and
// the modulus after it) or with stand-ins typed in place of its text
// ("xxxx") is an example, and a whole key with a mark anywhere is a key.
//
// Reads at most 64 KiB of text past the label, stops at the next boundary
// and never reads past the next BEGIN label, which no body holds (not even
// where an armor header or a markup tag would be passed over): so no label
// costs more than the text up to the next one, and a text of many labels is
// read once; what is read is placed and counted in time linear in it.
// Pure functions.
#pragma once

#include <string_view>

namespace tq::secret_scan {

// `rest` starts right after the label's closing hyphens.
bool is_key_body(std::string_view rest);

}  // namespace tq::secret_scan
