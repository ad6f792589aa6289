/*
 * Splits XML text into events while moving one position forward through a string it does not own.
 * next() decides by the character at that position: "<" goes to read_markup, "&" becomes a
 * reference event, and a run of other characters becomes text. open_ holds the names of elements
 * not yet closed, which is how a wrong end tag or a text that stops too early is found. An error
 * or the end sets done_, and from then on the stored event is handed out again. References are
 * reported unresolved; the functions for reference names turn them into characters.
 */
#include "sources/xml_pull.h"

#include <cstring>

#include "base/text.h"

namespace tq::sources {

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
// "<" ends a name too, so "<a<b>" is an error instead of an element named "a<b".
bool ends_name(char c) { return is_space(c) || c == '/' || c == '>' || c == '=' || c == '<'; }

}  // namespace

std::string_view xml_local_name(std::string_view name) {
  // The first colon splits: "x:row" gives "row".
  const size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

std::optional<char32_t> xml_numeric_reference(std::string_view name) {
  if (name.size() < 2 || name.front() != '#') return std::nullopt;
  name.remove_prefix(1);
  unsigned base = 10;
  if (name.front() == 'x') {
    base = 16;
    name.remove_prefix(1);
  }
  // Eight hexadecimal digits just fill a uint32_t, so the sum below cannot overflow. Leading zeros
  // count towards the eight, and "#x" without digits is refused here.
  if (name.empty() || name.size() > 8) return std::nullopt;
  uint32_t value = 0;
  for (char c : name) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0) return std::nullopt;
    // "#x41" gives 4 * 16 + 1 = 65, and "#65" gives 6 * 10 + 5, the same character.
    value = value * base + static_cast<uint32_t>(d);
  }
  // Surrogates and values past 0x10FFFF have no UTF-8 form; zero is refused as well, since XML
  // allows no such character.
  if (value == 0 || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return static_cast<char32_t>(value);
}

void append_entity_reference(std::string_view name, std::string& out) {
  if (!name.empty() && name.front() == '#') {
    if (auto c = xml_numeric_reference(name)) {
      base::append_utf8(out, *c);
      return;
    }
  } else if (name == "lt") {
    out.push_back('<');
    return;
  } else if (name == "gt") {
    out.push_back('>');
    return;
  } else if (name == "amp") {
    out.push_back('&');
    return;
  } else if (name == "apos") {
    out.push_back('\'');
    return;
  } else if (name == "quot") {
    out.push_back('"');
    return;
  }
  // Reached by unknown names and by numeric ones that name no allowed character: "#0" comes out as
  // "&#0;".
  out.append("&").append(name).append(";");
}

// Returns true so that read_markup can return fail() directly, where true means an event is ready.
// The fresh XmlEvent drops attributes gathered before the error was met.
bool XmlPullReader::fail() {
  done_ = true;
  event_ = XmlEvent{};
  event_.kind = XmlEvent::Kind::kError;
  return true;
}

const XmlEvent& XmlPullReader::next() {
  if (done_) return event_;
  // The one stored event is reused, so a reference returned earlier now shows the new event;
  // callers must take what they need before calling again.
  event_.attributes.clear();
  event_.name = {};
  event_.text = {};
  while (true) {
    if (pos_ >= text_.size()) {
      done_ = true;
      // Text that ends inside an open element was cut short, hence an error and not a normal end.
      event_.kind = open_.empty() ? XmlEvent::Kind::kEof : XmlEvent::Kind::kError;
      return event_;
    }
    const char c = text_[pos_];
    if (c == '<') {
      if (read_markup()) return event_;
      continue;  // something skipped (comment, declaration...)
    }
    if (c == '&') {
      // The ";" must lie within 64 characters counted from the "&", so a name has at most 62.
      // Without the bound, a bare "&" would search the whole rest of the text.
      const size_t limit = std::min(text_.size(), pos_ + 64);
      const void* semi = std::memchr(text_.data() + pos_, ';', limit - pos_);
      if (semi == nullptr) {
        fail();
        return event_;
      }
      const size_t end = static_cast<size_t>(static_cast<const char*>(semi) - text_.data());
      event_.kind = XmlEvent::Kind::kReference;
      event_.name = text_.substr(pos_ + 1, end - pos_ - 1);
      pos_ = end + 1;
      if (event_.name.empty()) fail();
      return event_;
    }
    // "a&amp;b" arrives as text "a", reference "amp" and text "b", so callers must join the
    // pieces.
    size_t end = pos_;
    while (end < text_.size() && text_[end] != '<' && text_[end] != '&') ++end;
    event_.kind = XmlEvent::Kind::kText;
    event_.text = text_.substr(pos_, end - pos_);
    pos_ = end;
    return event_;
  }
}

// Reads the markup at pos_ ("<"). Returns true when it produced an event
// (or an error), false when it only skipped something.
bool XmlPullReader::read_markup() {
  const std::string_view rest = text_.substr(pos_);
  // The search starts behind the opener, so its own characters cannot serve as the terminator:
  // "<!-->" does not close itself.
  auto skip_to = [&](std::string_view terminator, size_t from) {
    const size_t at = text_.find(terminator, pos_ + from);
    if (at == std::string_view::npos) return fail();
    pos_ = at + terminator.size();
    return false;
  };
  if (rest.rfind("<?", 0) == 0) return skip_to("?>", 2);
  if (rest.rfind("<!--", 0) == 0) return skip_to("-->", 4);
  if (rest.rfind("<![CDATA[", 0) == 0) return skip_to("]]>", 9);
  // Tested after comments and CDATA, because their openers begin with "<!" as well.
  if (rest.rfind("<!", 0) == 0) {
    // A declaration such as a document type: skipped to its ">", brackets
    // of an internal subset and quoted strings included, never interpreted.
    int brackets = 0;
    char quote = 0;
    for (size_t k = pos_ + 2; k < text_.size(); ++k) {
      const char ch = text_[k];
      if (quote != 0) {
        if (ch == quote) quote = 0;
      } else if (ch == '"' || ch == '\'') {
        quote = ch;
      } else if (ch == '[') {
        ++brackets;
      } else if (ch == ']') {
        --brackets;
      } else if (ch == '>' && brackets <= 0) {
        pos_ = k + 1;
        return false;
      }
    }
    return fail();
  }
  if (rest.rfind("</", 0) == 0) {
    size_t k = pos_ + 2;
    const size_t start = k;
    while (k < text_.size() && !ends_name(text_[k])) ++k;
    const std::string_view name = text_.substr(start, k - start);
    while (k < text_.size() && is_space(text_[k])) ++k;
    // The name must equal the innermost open one, prefix included, so "<a><b></a>" is an error.
    if (name.empty() || k >= text_.size() || text_[k] != '>' || open_.empty() || open_.back() != name) return fail();
    open_.pop_back();
    pos_ = k + 1;
    event_.kind = XmlEvent::Kind::kEnd;
    event_.name = name;
    return true;
  }
  size_t k = pos_ + 1;
  const size_t start = k;
  while (k < text_.size() && !ends_name(text_[k])) ++k;
  const std::string_view name = text_.substr(start, k - start);
  if (name.empty()) return fail();
  while (true) {
    while (k < text_.size() && is_space(text_[k])) ++k;
    if (k >= text_.size()) return fail();
    if (text_[k] == '>') {
      // Up to 4096 elements may be open at once; one more is an error, which bounds open_.
      if (open_.size() >= kMaxDepth) return fail();
      open_.push_back(name);
      pos_ = k + 1;
      event_.kind = XmlEvent::Kind::kStart;
      event_.name = name;
      return true;
    }
    if (text_[k] == '/') {
      if (k + 1 >= text_.size() || text_[k + 1] != '>') return fail();
      // An empty element is not put on open_, and no kEnd follows it.
      pos_ = k + 2;
      event_.kind = XmlEvent::Kind::kEmpty;
      event_.name = name;
      return true;
    }
    const size_t attr_start = k;
    while (k < text_.size() && !ends_name(text_[k])) ++k;
    const std::string_view attr = text_.substr(attr_start, k - attr_start);
    while (k < text_.size() && is_space(text_[k])) ++k;
    if (attr.empty() || k >= text_.size() || text_[k] != '=') return fail();
    ++k;
    while (k < text_.size() && is_space(text_[k])) ++k;
    if (k >= text_.size() || (text_[k] != '"' && text_[k] != '\'')) return fail();
    const char quote = text_[k];
    // The value runs to the same quote character, so ">" or the other quote may stand inside it.
    // References in it stay as written for the caller to resolve.
    const size_t value_end = text_.find(quote, k + 1);
    if (value_end == std::string_view::npos) return fail();
    event_.attributes.emplace_back(attr, text_.substr(k + 1, value_end - k - 1));
    k = value_end + 1;
  }
}

}  // namespace tq::sources
