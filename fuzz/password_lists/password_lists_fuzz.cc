// What the secret scan reads of a whole file (secret_documents.h): password
// exports and lists kept by hand, CSV or Markdown tables, beside Kubernetes
// Secrets, kubeconfigs and translations.
//
// The input is read as a text, then as a choice byte and the cells of a
// list kept by hand. What must hold: the cuts lie within the text, in order
// and apart, none empty; and the list, under its header in any of the
// languages read, in any column order, delimiter or table form, gives
// exactly its password cells.
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/common/byte_reader.h"
#include "fuzz/common/fuzz_check.h"
#include "secret_scan/secret_assignments.h"
#include "secret_scan/secret_documents.h"

namespace {

using tq::secret_scan::DocumentCut;
using tq::secret_scan::TextSpan;

struct Header {
  std::string_view site, user, password;
};

constexpr std::array<Header, 8> kHeaders = {{
    {"Service", "Email", "Password"},
    {"Dienst", "Benutzer", "Passwort"},
    {"Service", "Identifiant", "Mot de passe"},
    {"Servicio", "Usuario", "Contrase\xC3\xB1" "a"},
    {"\xC3\x9Ej\xC3\xB3nusta", "Notandanafn", "Lykilor\xC3\xB0"},
    {"\xE3\x82\xB5\xE3\x83\xBC\xE3\x83\x93\xE3\x82\xB9", "\xE3\x83\xA6\xE3\x83\xBC\xE3\x82\xB6\xE3\x83\xBC\xE5\x90\x8D",
     "\xE3\x83\x91\xE3\x82\xB9\xE3\x83\xAF\xE3\x83\xBC\xE3\x83\x89"},
    {"Palvelu", "K\xC3\xA4ytt\xC3\xA4j\xC3\xA4tunnus", "Salasana"},
    {"Serwis", "U\xC5\xBCytkownik", "Has\xC5\x82o"},
}};

// A cell's bytes without what would end it or the line (and, for a
// password, what a table's cell would trim or call a stand-in's mark).
std::string cell(std::string_view piece, bool password) {
  std::string out;
  for (char c : piece) {
    if (c == ',' || c == ';' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '|' || c == '\\') continue;
    if (password && (c == ' ' || c == '-' || c == '`' || c == '*' || c == '_' || static_cast<unsigned char>(c) >= 0x80))
      continue;
    out.push_back(c);
  }
  return out;
}

void check_cuts(std::string_view text, const std::vector<DocumentCut>& cuts) {
  size_t after = 0;
  for (const DocumentCut& cut : cuts) {
    TQ_FUZZ_CHECK(cut.span.begin < cut.span.end, "an empty cut");
    TQ_FUZZ_CHECK(cut.span.end <= text.size(), "a cut past the text");
    TQ_FUZZ_CHECK(cut.span.begin >= after, "cuts out of order or overlapping");
    after = cut.span.end;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  check_cuts(raw, tq::secret_scan::find_document_cuts(raw));
  tq::secret_scan::looks_like_translation(raw);

  tq::fuzz::ByteReader input(data, size);
  const uint8_t choice = input.byte();
  const Header& header = kHeaders[choice % kHeaders.size()];
  const char delimiter = std::string_view(",;\t")[(choice / 8) % 3];
  const bool table = (choice / 24) % 2 == 1;
  const size_t password_column = (choice / 48) % 3;
  std::array<std::string_view, 3> names;
  names[password_column] = header.password;
  names[(password_column + 1) % 3] = header.user;
  names[(password_column + 2) % 3] = header.site;

  const auto row = [&](const std::array<std::string, 3>& cells, std::vector<TextSpan>* password, std::string& text) {
    if (table) text += "| ";
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i > 0) text += table ? std::string(" | ") : std::string(1, delimiter);
      if (password && i == password_column) password->push_back({text.size(), text.size() + cells[i].size()});
      text += cells[i];
    }
    text += table ? " |\n" : "\n";
  };
  std::string text;
  row({std::string(names[0]), std::string(names[1]), std::string(names[2])}, nullptr, text);
  if (table) text += "|---|---|---|\n";
  std::vector<TextSpan> passwords;
  for (size_t rows = 0; !input.empty() && rows < 64; ++rows) {
    std::array<std::string, 3> cells;
    for (size_t i = 0; i < cells.size(); ++i) cells[i] = cell(input.piece(), i == password_column);
    row(cells, &passwords, text);
  }
  std::vector<TextSpan> expected;
  for (const TextSpan& span : passwords) {
    const std::string_view value = std::string_view(text).substr(span.begin, span.end - span.begin);
    if (!value.empty() && !(table && tq::secret_scan::is_stand_in_secret(value))) expected.push_back(span);
  }
  const std::vector<DocumentCut> cuts = tq::secret_scan::find_document_cuts(text);
  check_cuts(text, cuts);
  if (expected.empty()) return 0;
  TQ_FUZZ_CHECK(cuts.size() == expected.size(), "a list's cuts are not its password cells");
  for (size_t i = 0; i < cuts.size(); ++i) {
    TQ_FUZZ_CHECK(cuts[i].span.begin == expected[i].begin && cuts[i].span.end == expected[i].end,
                  "a cut that is not a password cell");
    TQ_FUZZ_CHECK(cuts[i].kind == "password export", "a list's cell cut as something else");
  }
  return 0;
}
