// Mutated and cut inputs never crash the readers that take bytes from
// outside: each either answers or reports an error. Seeds are fixed, so a
// failure replays.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "sources/bookmark_stores.h"
#include "sources/claude_export.h"
#include "sources/html_text.h"
#include "sources/ical_properties.h"
#include "sources/ical_text.h"
#include "sources/office_text.h"
#include "sources/xlsx_text.h"
#include "sources/xml_pull.h"
#include "test_files.h"

namespace tq::sources {
namespace {

// Copies of `seed` with a few bytes changed, inserted or cut.
std::vector<std::string> mutations(const std::string& seed, int count, uint32_t rng_seed) {
  // The standard fixes the sequence mt19937 yields for a seed, so one build makes the same mutants
  // on each run.
  std::mt19937 rng(rng_seed);
  std::vector<std::string> out;
  const std::string specials = "<>&;\"'[]{}:\\\n=#/!?-";
  for (int i = 0; i < count; ++i) {
    std::string s = seed;
    // One to eight edits, applied one after another to the same copy, so a later edit can hit what
    // an earlier one inserted.
    const int edits = 1 + static_cast<int>(rng() % 8);
    // A cut at offset 0 empties the copy. The loop must then stop, since rng() % s.size() would
    // divide by zero.
    for (int e = 0; e < edits && !s.empty(); ++e) {
      const size_t at = rng() % s.size();
      switch (rng() % 4) {
        // Any byte value can come up here, NUL and bytes above 0x7F included.
        case 0: s[at] = static_cast<char>(rng()); break;
        case 1: s[at] = specials[rng() % specials.size()]; break;
        case 2: s.insert(at, 1 + rng() % 3, specials[rng() % specials.size()]); break;
        case 3: s.resize(at); break;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

TEST(RobustnessTest, TextReaders) {
  const std::string html = "<html><head><style>p{}</style><script>a<b</script></head><body><p title='>'>Tom&amp;"
                           "&#x1F600;&nbsp;Jerry</p><!-- c --><!DOCTYPE x></body></html>";
  for (const auto& input : mutations(html, 3000, 1)) (void)html_to_text(input);
  // A vCard with an escaped comma and a quoted-printable soft break that is followed by a folded
  // line. Its unfolded properties go to the contact reader and the event reader alike.
  const std::string card = "BEGIN:VCARD\r\nFN:A\\, B\r\nN:B;A;;;\r\nNOTE;ENCODING=QUOTED-PRINTABLE;CHARSET=ISO-8859-1:a=E9=\r\n b\r\n"
                           "ORG:x;y\r\nBDAY:19850412\r\nEND:VCARD\r\n";
  for (const auto& input : mutations(card, 3000, 2)) {
    const auto p = unfold_ical_lines(input);
    (void)contact_text(p);
    (void)event_text(p);
  }
  const std::string xml = "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"x\">]><w:p a=\"1\" b='2'><w:t>x&amp;&#65;</w:t>"
                          "<![CDATA[<y>]]><w:br/></w:p>";
  for (const auto& input : mutations(xml, 3000, 3)) {
    XmlPullReader reader(input);
    // The bound ends the loop even for a mutant on which the reader reports neither kEof nor
    // kError.
    for (int i = 0; i < 100000; ++i) {
      const XmlEvent& e = reader.next();
      if (e.kind == XmlEvent::Kind::kEof || e.kind == XmlEvent::Kind::kError) break;
    }
  }
  const std::string chrome = R"({"roots":{"bar":{"name":"B","guid":"g","children":[{"type":"url","name":"n","url":"u","date_added":"13300000000000000"},{"type":"folder","children":[]}]}}})";
  for (const auto& input : mutations(chrome, 2000, 4)) (void)chrome_bookmark_roots(input);
}

TEST(RobustnessTest, ClaudeSpool) {
  // The brackets, braces and escaped quote inside "text" must not count as structure. The null
  // element and the number among the attachments put other types where objects are expected.
  const std::string array = R"([{"uuid":"a-1","name":"n","created_at":"2024-01-01T00:00:00Z","chat_messages":[{"uuid":"m","text":"hi ] } \" {","sender":"human","parent_message_uuid":null,"content":[{"type":"text","text":"x"}],"files":[{"file_name":"f"}],"attachments":[1]}]}, null])";
  for (const auto& input : mutations(array, 2000, 5)) {
    size_t at = 0;
    // Hands out at most 13 bytes a call, so keys such as "parent_message_uuid" straddle reads. A
    // 30-byte input arrives as 13, 13 and 4 bytes, then 0 for the end.
    ByteSource source = [&](char* buffer, size_t capacity) -> Result<size_t, std::string> {
      const size_t n = std::min({capacity, input.size() - at, size_t{13}});
      std::memcpy(buffer, input.data() + at, n);
      at += n;
      return n;
    };
    (void)spool_conversation_array(source, 1 << 20);
  }
}

TEST(RobustnessTest, OfficePackages) {
  // One archive holds the parts of all three formats, so each mutant can go to all three readers.
  // The edits hit the archive's own bytes, so its headers and directory get damaged as well as the
  // entries.
  const std::string doc = testing::make_zip(
      {{"word/document.xml", "<w:document><w:body><w:p><w:pPr><w:pStyle w:val=\"Heading1\"/></w:pPr><w:r><w:t>T</w:t>"
                             "</w:r></w:p></w:body></w:document>"},
       {"ppt/slides/slide1.xml", "<p:sld><a:p><a:r><a:t>S</a:t></a:r></a:p></p:sld>"},
       {"xl/workbook.xml", "<workbook><sheets><sheet name=\"S\" r:id=\"r1\"/></sheets></workbook>"},
       {"xl/_rels/workbook.xml.rels", "<Relationships><Relationship Id=\"r1\" Target=\"s.xml\"/></Relationships>"},
       {"xl/s.xml", "<worksheet><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c></row></sheetData></worksheet>"},
       {"xl/sharedStrings.xml", "<sst><si><t>x</t></si></sst>"}});
  for (const auto& input : mutations(doc, 1500, 6)) {
    (void)docx_text(input);
    (void)pptx_text(input);
    (void)xlsx_text(input);
  }
}

}  // namespace
}  // namespace tq::sources
