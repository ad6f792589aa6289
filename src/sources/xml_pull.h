// A small pull reader for the XML parts of Office packages: element starts
// and ends, empty elements, text exactly as written, and entity or character
// references reported on their own. Comments, CDATA, processing
// instructions and document types are skipped unread: no DTD is processed
// and no entity is ever expanded or fetched, so a package cannot make the
// reader grow or reach anything. Owns only its position in the text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tq::sources {

struct XmlEvent {
  enum class Kind { kStart, kEnd, kEmpty, kText, kReference, kEof, kError };
  Kind kind = Kind::kEof;
  std::string_view name;  // element name (with prefix) or reference name
  std::string_view text;  // kText: the characters as written
  // kStart, kEmpty: attributes in order, (name, raw value).
  std::vector<std::pair<std::string_view, std::string_view>> attributes;
};

class XmlPullReader {
 public:
  // Nesting deeper than this is malformed for our purposes.
  static constexpr size_t kMaxDepth = 4096;

  explicit XmlPullReader(std::string_view text) : text_(text) {}

  // The next event; after kEof or kError every call gives the same again.
  // The views point into the text given to the constructor.
  const XmlEvent& next();

 private:
  bool fail();
  bool read_markup();
  std::string_view text_;
  size_t pos_ = 0;
  bool done_ = false;
  std::vector<std::string_view> open_;
  XmlEvent event_;
};

// The part of a name after its prefix and ":".
std::string_view xml_local_name(std::string_view name);

// The character a numeric reference's name ("#65", "#x41") stands for, or
// none when it names no allowed character.
std::optional<char32_t> xml_numeric_reference(std::string_view name);

// A reference met inside a text run appended to `out`: numeric ones
// resolved, the five predefined entities decoded, anything else kept as
// "&name;" exactly as written.
void append_entity_reference(std::string_view name, std::string& out);

}  // namespace tq::sources
