/*
 * Parses the three collection files into one Cisi value. read_items is a line-by-line state
 * machine: an ".I" line closes the item before it and opens the next, other tag lines set the
 * current field, and plain lines are gathered into that field if it is wanted. read_cisi runs it
 * over documents and queries, then adds the judgements, and gives up at the first file it cannot
 * read.
 */
#include "quality/cisi.h"

#include <fstream>
#include <sstream>

namespace tq::bench::quality {
namespace {

// Splits a file into items at ".I" lines, keeping the fields named in
// `wanted` (".T", ".W", ...) in the order `wanted` lists them, joined by a
// blank line; a ".T" field is kept alone as the title too.
Result<std::vector<CisiItem>, Error> read_items(const std::filesystem::path& file,
                                                const std::vector<std::string>& wanted) {
  std::ifstream in(file);
  if (!in) return make_err(Error{"cannot read " + file.string()});
  std::vector<CisiItem> items;
  std::vector<std::string> fields;
  std::string field;
  // Builds the text of the newest item from `fields`. It does nothing before the first ".I", when
  // there is no item to fill.
  const auto finish = [&] {
    if (items.empty()) return;
    std::string text;
    for (const std::string& f : fields) {
      if (f.empty()) continue;
      if (!text.empty()) text += "\n\n";
      text += f;
    }
    items.back().text = std::move(text);
    for (size_t i = 0; i < wanted.size(); ++i)
      if (wanted[i] == ".T") items.back().title = fields[i];
  };
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // A tag is a dot and one capital, alone or followed by a space, so a text line such as ".NET"
    // stays text.
    if (line.size() >= 2 && line[0] == '.' && std::isupper(static_cast<unsigned char>(line[1])) &&
        (line.size() == 2 || line[2] == ' ')) {
      const std::string tag = line.substr(0, 2);
      if (tag == ".I") {
        finish();
        items.push_back(CisiItem{static_cast<uint32_t>(std::stoul(line.substr(3))), {}, {}});
        fields.assign(wanted.size(), "");
        field.clear();
        continue;
      }
      field = tag;
      continue;
    }
    for (size_t i = 0; i < wanted.size(); ++i) {
      if (field != wanted[i] || items.empty()) continue;
      std::string& f = fields[i];
      if (!f.empty()) f += '\n';
      f += line;
    }
  }
  // No ".I" follows the last item, so it is closed here.
  finish();
  if (items.empty()) return make_err(Error{file.string() + " holds no items"});
  return items;
}

}  // namespace

Result<Cisi, Error> read_cisi(const std::filesystem::path& dir) {
  Cisi cisi;
  TQ_ASSIGN_OR_RETURN(cisi.documents, read_items(dir / "CISI.ALL", {".T", ".W"}));
  TQ_ASSIGN_OR_RETURN(cisi.queries, read_items(dir / "CISI.QRY", {".W"}));
  std::ifstream rel(dir / "CISI.REL");
  if (!rel) return make_err(Error{"cannot read " + (dir / "CISI.REL").string()});
  std::string line;
  while (std::getline(rel, line)) {
    std::istringstream fields(line);
    uint32_t query = 0, document = 0;
    // Only the first two numbers of a line count; a blank line or one without two numbers is
    // skipped, and the set absorbs repeated pairs.
    if (fields >> query >> document) cisi.relevant[query].insert(document);
  }
  return cisi;
}

}  // namespace tq::bench::quality
