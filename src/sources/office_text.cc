/*
 * Extracts Markdown-like text from .docx and .pptx bytes. Both readers open the zip container,
 * pull XML events from its parts and let RunState decide which character data is visible text. A
 * document becomes blocks parted by empty lines, with styled headings marked by "#"; a deck
 * becomes one "# Slide N" section for each slide with text, in number order. Text that is not a
 * heading has its heading marks escaped, so the only headings in the output are those made here.
 * Slide count, XML read and text produced each have a cap.
 */
#include "sources/office_text.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "base/text.h"
#include "fts/utf8.h"
#include "models/text_pieces.h"
#include "sources/member_helpers.h"
#include "sources/xml_pull.h"
#include "sources/zip_member.h"
#include "zip_archive/zip_archive.h"

namespace tq::sources {

namespace {

// The heading level of a paragraph style value: "title" is 1, "heading1" to
// "heading6" their number, everything else 0.
unsigned heading_level(std::string_view raw_value) {
  // Case is folded first, so "Heading2" gives 2; "heading7" and "heading" without a number give 0.
  const std::string value = base::ascii_lower(fts::utf8_lossy(raw_value));
  if (value == "title") return 1;
  constexpr std::string_view kHeading = "heading";
  if (value.rfind(kHeading, 0) != 0) return 0;
  const auto number = parse_plus_decimal(std::string_view(value).substr(kHeading.size()));
  return number && *number >= 1 && *number <= 6 ? static_cast<unsigned>(*number) : 0;
}

// Heading text must stay on one line, or what follows a line break would fall out of the heading.
std::string one_line(std::string_view text) {
  std::string out(text);
  std::replace(out.begin(), out.end(), '\n', ' ');
  std::replace(out.begin(), out.end(), '\r', ' ');
  return out;
}

// Text-run bookkeeping shared by both readers.
struct RunState {
  bool in_run = false;
  // A Fallback holds a second form of content already given in its Choice, so reading both would
  // repeat the text. It is a depth, not a flag, so that the end of an inner one does not end the
  // outer one.
  size_t fallback_depth = 0;

  // Handles the run and fallback events; true when the event was one of them.
  bool on_start(std::string_view local) {
    if (local == "Fallback") {
      ++fallback_depth;
      return true;
    }
    if (local == "t") {
      if (fallback_depth == 0) in_run = true;
      return true;
    }
    return false;
  }
  bool on_end(std::string_view local) {
    if (local == "Fallback") {
      // A stray end tag must not take the unsigned depth below 0, which would wrap and silence all
      // later text.
      if (fallback_depth > 0) --fallback_depth;
      return true;
    }
    if (local == "t") {
      in_run = false;
      return true;
    }
    return false;
  }
  // The depth is tested again here because a Fallback that opens inside an open "t" leaves in_run
  // set.
  void on_content(const XmlEvent& e, std::string& target) const {
    if (!in_run || fallback_depth != 0) return;
    if (e.kind == XmlEvent::Kind::kText) target.append(e.text);
    if (e.kind == XmlEvent::Kind::kReference) append_entity_reference(e.name, target);
  }
};

std::optional<zip_archive::ZipArchive> open_container(std::string_view bytes, std::string_view ext, EngineError* error) {
  auto archive = zip_archive::open_zip_bytes(bytes);
  if (!archive.ok()) {
    *error = document_error("not a valid ." + std::string(ext) + " (zip) container: " + archive.error());
    return std::nullopt;
  }
  return std::move(archive).value();
}

}  // namespace

EngineResult<std::string> docx_text(std::string_view bytes) {
  EngineError error;
  auto archive = open_container(bytes, "docx", &error);
  if (!archive) return make_err(std::move(error));
  TQ_ASSIGN_OR_RETURN(std::string xml, read_zip_member(archive->get(), "word/document.xml"));

  // paragraphs and levels are parallel stacks: one entry for each open "p", above a base entry
  // that takes text outside paragraphs and is never output. A paragraph nested in another, as in a
  // text box, thus collects its own text, and its block comes before the outer one's.
  std::vector<std::string> paragraphs = {std::string()};
  std::vector<unsigned> levels = {0};
  std::vector<std::string> blocks;
  RunState runs;
  XmlPullReader reader(xml);
  for (bool going = true; going;) {
    const XmlEvent& e = reader.next();
    switch (e.kind) {
      case XmlEvent::Kind::kStart:
      case XmlEvent::Kind::kEmpty: {
        const std::string_view local = xml_local_name(e.name);
        if (local == "pStyle") {
          for (const auto& [name, value] : e.attributes) {
            if (xml_local_name(name) != "val") continue;
            if (const unsigned level = heading_level(value); level != 0) levels.back() = level;
            break;
          }
          break;
        }
        // This test comes after pStyle, which is normally written as an empty element. An empty
        // "p" has no text to collect, and an empty "t" must not open a run.
        if (e.kind == XmlEvent::Kind::kEmpty) break;
        if (local == "p") {
          paragraphs.emplace_back();
          levels.push_back(0);
          break;
        }
        runs.on_start(local);
        break;
      }
      case XmlEvent::Kind::kEnd: {
        const std::string_view local = xml_local_name(e.name);
        if (local == "p") {
          // An end without a start leaves the base entry in place, so back() stays valid on both
          // stacks.
          if (paragraphs.size() <= 1) break;
          std::string text = std::move(paragraphs.back());
          const unsigned level = levels.back();
          paragraphs.pop_back();
          levels.pop_back();
          const std::string_view trimmed = base::trim_unicode_space(text);
          if (trimmed.empty()) break;
          if (level > 0) {
            // Level 2 with the text "Scope" gives "## Scope".
            blocks.push_back(std::string(level, '#') + " " + one_line(trimmed));
          } else {
            blocks.push_back(models::escape_heading_marks(trimmed));
          }
          break;
        }
        runs.on_end(local);
        break;
      }
      case XmlEvent::Kind::kText:
      case XmlEvent::Kind::kReference:
        runs.on_content(e, paragraphs.back());
        break;
      case XmlEvent::Kind::kEof:
      // Broken XML ends the loop as the end of the part does: the blocks finished so far are
      // returned, while a paragraph still open is lost.
      case XmlEvent::Kind::kError:
        going = false;
        break;
    }
  }
  std::string out;
  for (size_t i = 0; i < blocks.size(); ++i) {
    if (i > 0) out.append("\n\n");
    out.append(blocks[i]);
  }
  return out;
}

EngineResult<std::string> pptx_text(std::string_view bytes) {
  EngineError error;
  auto archive = open_container(bytes, "pptx", &error);
  if (!archive) return make_err(std::move(error));
  zip_t* zip = archive->get();

  struct SlidePart {
    uint64_t number;
    std::string name;
  };
  std::vector<SlidePart> slides;
  const zip_int64_t entries = zip_get_num_entries(zip, 0);
  constexpr std::string_view kHead = "ppt/slides/slide";
  constexpr std::string_view kTail = ".xml";
  for (zip_int64_t i = 0; i < entries; ++i) {
    const char* raw = zip_get_name(zip, static_cast<uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;
    const std::string_view name(raw);
    // The strict length test leaves at least one character between head and tail and keeps the
    // subtraction below from wrapping. "ppt/slides/slide12.xml" has 22 bytes, less 16 and 4, which
    // leaves "12".
    if (name.size() <= kHead.size() + kTail.size() || name.rfind(kHead, 0) != 0 ||
        name.substr(name.size() - kTail.size()) != kTail) {
      continue;
    }
    const auto number = parse_plus_decimal(name.substr(kHead.size(), name.size() - kHead.size() - kTail.size()));
    if (!number || *number > UINT32_MAX) continue;
    slides.push_back(SlidePart{*number, std::string(name)});
  }
  if (slides.empty()) {
    return make_err(document_error(
        "no ppt/slides/slideN.xml entries found in .pptx: not a slide deck, or an unsupported .pptx variant"));
  }
  // Entries may be stored in any order, and sorting by name would put slide 10 before slide 2.
  // Equal numbers keep their archive order.
  std::stable_sort(slides.begin(), slides.end(),
                   [](const SlidePart& a, const SlidePart& b) { return a.number < b.number; });
  if (slides.size() > kMaxSlides) {
    return make_err(document_error("too many slides in .pptx: " + std::to_string(slides.size()) +
                                   " slides, over the " + std::to_string(kMaxSlides) + "-slide cap; refusing"));
  }
  std::string out;
  uint64_t xml_read = 0;
  for (const SlidePart& slide : slides) {
    TQ_ASSIGN_OR_RETURN(std::string xml, read_zip_member(zip, slide.name));
    // The sum runs over all slides, so many parts of moderate size meet the cap as well as one
    // huge part. It is tested before the part is parsed.
    xml_read += xml.size();
    if (xml_read > kDeckXmlBudgetBytes) {
      return make_err(document_error("the slides of this .pptx decompress to over " +
                                     std::to_string(kDeckXmlBudgetBytes) + " bytes of XML; refusing"));
    }
    std::string text;
    // New for each slide, so a run or Fallback left open by broken XML does not carry over into
    // the next one.
    RunState runs;
    XmlPullReader reader(xml);
    for (bool going = true; going;) {
      const XmlEvent& e = reader.next();
      switch (e.kind) {
        case XmlEvent::Kind::kStart:
          runs.on_start(xml_local_name(e.name));
          break;
        case XmlEvent::Kind::kEnd: {
          const std::string_view local = xml_local_name(e.name);
          // Each paragraph end breaks the line; the breaks left at either end are trimmed below.
          if (local == "p") text.push_back('\n');
          runs.on_end(local);
          break;
        }
        case XmlEvent::Kind::kEmpty:
          break;
        case XmlEvent::Kind::kText:
        case XmlEvent::Kind::kReference:
          runs.on_content(e, text);
          break;
        case XmlEvent::Kind::kEof:
        case XmlEvent::Kind::kError:
          going = false;
          break;
      }
    }
    const std::string_view trimmed = base::trim_unicode_space(text);
    // A slide without text gets no section but keeps its number: if slide 2 is blank, "# Slide 3"
    // follows "# Slide 1".
    if (trimmed.empty()) continue;
    // The slide that would cross the cap is left out whole, and the text so far is returned with a
    // notice, not an error. Headings and escapes of the slide being added are not counted, so the
    // result can end slightly over the cap.
    if (out.size() + trimmed.size() > kDeckTextCapBytes) {
      out.append("[... deck truncated after slide ").append(std::to_string(slide.number));
      out.append("; over the ").append(std::to_string(kDeckTextCapBytes)).append("-byte extracted-text cap ...]\n");
      return out;
    }
    out.append("# Slide ").append(std::to_string(slide.number)).append("\n\n");
    out.append(models::escape_heading_marks(trimmed)).append("\n\n");
  }
  return out;
}

}  // namespace tq::sources
