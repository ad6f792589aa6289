// The pull reader of Office packages' XML parts, and the reference helpers
// that decode what it reports.
//
// What must hold: the reader ends (every event but the last takes at least
// one byte, so there are at most one more events than bytes) in end of
// input or an error, and stays there; ends match their starts, nesting
// stays within its limit, the end of input comes only with every element
// closed; every name, text and attribute is a view into the input.
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/common/fuzz_check.h"
#include "sources/xml_pull.h"

namespace {

using tq::sources::XmlEvent;

bool inside(std::string_view part, std::string_view whole) {
  if (part.empty()) return true;
  return part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tq::sources::XmlPullReader reader(text);
  std::vector<std::string> open;
  size_t events = 0;
  std::string decoded;
  for (;;) {
    const XmlEvent& e = reader.next();
    TQ_FUZZ_CHECK(++events <= size + 1, "the reader gave more events than the input has bytes");
    TQ_FUZZ_CHECK(inside(e.name, text) && inside(e.text, text), "an event points outside the input");
    for (const auto& [name, value] : e.attributes) {
      TQ_FUZZ_CHECK(inside(name, text) && inside(value, text), "an attribute points outside the input");
    }
    if (e.kind == XmlEvent::Kind::kEof) {
      TQ_FUZZ_CHECK(open.empty(), "end of input with an element open");
      break;
    }
    if (e.kind == XmlEvent::Kind::kError) break;
    switch (e.kind) {
      case XmlEvent::Kind::kStart:
        open.emplace_back(e.name);
        TQ_FUZZ_CHECK(open.size() <= tq::sources::XmlPullReader::kMaxDepth, "nesting beyond the limit");
        break;
      case XmlEvent::Kind::kEnd:
        TQ_FUZZ_CHECK(!open.empty() && open.back() == e.name, "an end that does not match its start");
        open.pop_back();
        break;
      case XmlEvent::Kind::kReference:
        decoded.clear();
        tq::sources::append_entity_reference(e.name, decoded);
        (void)tq::sources::xml_numeric_reference(e.name);
        break;
      default:
        (void)tq::sources::xml_local_name(e.name);
        break;
    }
  }
  const XmlEvent::Kind last = reader.next().kind;
  TQ_FUZZ_CHECK(last == XmlEvent::Kind::kEof || last == XmlEvent::Kind::kError, "the reader went on after its end");
  return 0;
}
