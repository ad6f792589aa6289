// Word and PowerPoint text: files converted by LibreOffice (python-docx as
// the oracle of the Word paragraphs) and small packages built here for the
// edge cases of styles, fallbacks, references, slide order and the caps.
#include "sources/office_text.h"

#include <gtest/gtest.h>

#include <sstream>

#include "test_files.h"

namespace tq::sources {
namespace {

using testing::make_zip;

// Runs the Word and PowerPoint extractors over zip packages held in memory and compares the whole
// extracted text or the error message. Small builders nest into each other: a run goes into a
// paragraph, paragraphs into a document body, and the body into a package that the extractor
// opens. They paste their arguments into the XML unescaped, which lets a test supply entities,
// nested markup or broken tags, and obliges it to escape plain text itself. Tests on LibreOffice
// files are skipped when the fixtures are absent, so the built packages carry the edge cases
// everywhere.
std::string docx_of(const std::string& body) {
  return make_zip({{"[Content_Types].xml", "<Types/>"},
                   {"word/document.xml",
                    "<?xml version=\"1.0\"?><w:document xmlns:w=\"w\"><w:body>" + body + "</w:body></w:document>"}});
}

// An empty style leaves out the whole property block, which gives a paragraph with no style at all
// rather than one with an empty name.
std::string para(const std::string& style, const std::string& runs) {
  std::string p = "<w:p>";
  if (!style.empty()) p += "<w:pPr><w:pStyle w:val=\"" + style + "\"/></w:pPr>";
  return p + runs + "</w:p>";
}
std::string run(const std::string& text) { return "<w:r><w:t xml:space=\"preserve\">" + text + "</w:t></w:r>"; }

// Uses EXPECT because ASSERT needs a function returning void. On failure the error is reported and
// an empty string goes back, so the caller can go on without reading a value that isn't there.
std::string text_of(const EngineResult<std::string>& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? r.value() : std::string();
}

TEST(DocxTextTest, LibreOfficeDocumentAgainstPythonDocx) {
  const auto dir = testing::office_fixtures();
  if (!dir || !std::filesystem::exists(*dir / "document.docx")) GTEST_SKIP() << "LibreOffice is not installed";
  const std::string bytes = testing::file_text(*dir / "document.docx");
  const std::string text = text_of(docx_text(bytes));
  EXPECT_EQ(text, "# Main Title\n\nHello World & more\n\n## Second\n\n\\#not a heading\n\ncell one\n\ncell two");
  // Every non-blank paragraph python-docx finds is in our text, in order.
  const auto oracle = testing::run(
      {"/usr/bin/python3", "-c",
       "import docx,sys\nd=docx.Document(sys.argv[1])\n"
       "ps=list(d.paragraphs)+[p for t in d.tables for r in t.rows for c in r.cells for p in c.paragraphs]\n"
       "print('\\n'.join(p.text.strip() for p in ps if p.text.strip()))",
       (*dir / "document.docx").string()});
  ASSERT_EQ(oracle.code, 0);
  size_t from = 0;
  std::istringstream lines(oracle.out);
  for (std::string line; std::getline(lines, line);) {
    // The search starts at the previous match, so a paragraph that comes too early in our text is
    // not found. Heading marks don't get in the way of a substring search, but a line that itself
    // starts with "#" must be looked up in its escaped form.
    const size_t at = text.find(line.front() == '#' ? "\\" + line : line, from);
    EXPECT_NE(at, std::string::npos) << line;
    if (at != std::string::npos) from = at;
  }
}

TEST(DocxTextTest, HeadingStyles) {
  struct Case {
    std::string style;
    std::string want;
  };
  // The style name matches in any case and the level must lie from 1 to 6, with a plus sign
  // tolerated. "Heading7", "Heading0" and "Heading 1" with its blank fall back to plain
  // paragraphs, while "Title" counts as level 1.
  const Case cases[] = {{"Heading2", "## x"}, {"Title", "# x"},     {"HEADING3", "### x"}, {"heading3", "### x"},
                        {"Heading+4", "#### x"}, {"Heading7", "x"}, {"Heading0", "x"},   {"Heading", "x"},
                        {"Subtitle", "x"},    {"Heading 1", "x"},  {"", "x"}};
  for (const Case& c : cases) EXPECT_EQ(text_of(docx_text(docx_of(para(c.style, run("x"))))), c.want) << c.style;
}

TEST(DocxTextTest, RunsBreaksFallbacksAndReferences) {
  const std::string body =
      para("Heading1", run("A\nB")) + para("", run("Hello") + "<w:r><w:br/><w:tab/></w:r>" + run("World")) +
      para("", run("  ")) + "<w:p/>" + para("", run("# Plan")) +
      para("", "<mc:AlternateContent><mc:Choice>" + run("chosen") + "</mc:Choice><mc:Fallback>" + run("fallback") +
                   "</mc:Fallback></mc:AlternateContent>") +
      para("", run("a &amp; b &lt;c&gt; &apos;&quot; &#65;&#x42; &nbsp; &#0;"));
  // A line break inside heading text turns into a blank, since a heading must stay on one line.
  // Break and tab elements add nothing, blank paragraphs disappear and the fallback branch is
  // dropped. The five predefined entities and numeric references are decoded, but "&nbsp;" and
  // "&#0;" stay as typed.
  EXPECT_EQ(text_of(docx_text(docx_of(body))),
            "# A B\n\nHelloWorld\n\n\\# Plan\n\nchosen\n\na & b <c> '\" AB &nbsp; &#0;");
}

TEST(DocxTextTest, NestedParagraphComesFirstAndMalformedXmlKeepsFinishedBlocks) {
  // A paragraph is emitted when it closes, so the one inside the text box lands ahead of the one
  // around it.
  EXPECT_EQ(text_of(docx_text(docx_of(para("", run("outer") + "<w:txbx>" + para("", run("inner")) + "</w:txbx>")))),
            "inner\n\nouter");
  // The mismatched closing tag ends reading without an error: "done" was already complete, and the
  // paragraph still open is lost.
  EXPECT_EQ(text_of(docx_text(docx_of(para("", run("done")) + "<w:p><w:r><w:t>open</w:x></w:r></w:p>"))), "done");
  EXPECT_EQ(text_of(docx_text(docx_of(""))), "");
}

TEST(DocxTextTest, ContainerErrors) {
  auto not_zip = docx_text("plain text");
  ASSERT_FALSE(not_zip.ok());
  // rfind with position 0 is a prefix test. The detail after the colon is left free to vary.
  EXPECT_EQ(not_zip.error().message().rfind("not a valid .docx (zip) container: ", 0), 0u);
  auto missing = docx_text(make_zip({{"word/other.xml", "<x/>"}}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("word/document.xml missing: ", 0), 0u);
  // The byte 0xFF can't occur in valid UTF-8.
  auto not_utf8 = docx_text(make_zip({{"word/document.xml", "<a>\xff</a>"}}));
  ASSERT_FALSE(not_utf8.ok());
  EXPECT_EQ(not_utf8.error().message().rfind("word/document.xml isn't valid UTF-8: ", 0), 0u);
}

TEST(DocxTextTest, DocumentTypesAreSkippedUnread) {
  // An internal subset with entity definitions is never expanded.
  const std::string xml =
      "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;\">]>"
      "<w:document xmlns:w=\"w\"><w:body>" +
      para("", run("&b; x")) + "</w:body></w:document>";
  // Expansion would have put 30 letters in place of "&b;". The reference instead stays as typed,
  // like other unknown names.
  EXPECT_EQ(text_of(docx_text(make_zip({{"word/document.xml", xml}}))), "&b; x");
}

std::string slide(const std::vector<std::string>& paragraphs) {
  std::string xml = "<p:sld xmlns:p=\"p\" xmlns:a=\"a\"><p:cSld><p:spTree><p:sp><p:txBody>";
  for (const auto& p : paragraphs) xml += "<a:p><a:r><a:t>" + p + "</a:t></a:r></a:p>";
  return xml + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

TEST(PptxTextTest, LibreOfficeDeck) {
  const auto dir = testing::office_fixtures();
  if (!dir || !std::filesystem::exists(*dir / "deck.pptx")) GTEST_SKIP() << "LibreOffice is not installed";
  EXPECT_EQ(text_of(pptx_text(testing::file_text(*dir / "deck.pptx"))),
            "# Slide 1\n\nFirst slide\n\\#tag line & more\n\n# Slide 3\n\nThird\n\n");
}

TEST(PptxTextTest, SlidesInNumberOrder) {
  // The entries are stored out of order, and slide 10 sorts after slide 2 because names compare by
  // number, not as text. An empty paragraph stays as a blank line within its slide, while the
  // blank slide 3 gets no heading.
  const std::string deck = make_zip({{"ppt/slides/slide10.xml", slide({"ten"})},
                                     {"ppt/slides/slide2.xml", slide({"two", "", "lines"})},
                                     {"ppt/slides/slideX.xml", slide({"not a slide"})},
                                     {"ppt/slides/slide1.xml", slide({"one"})},
                                     {"ppt/slides/slide3.xml", slide({"  "})},
                                     {"ppt/notesSlides/notesSlide1.xml", slide({"notes"})}});
  EXPECT_EQ(text_of(pptx_text(deck)),
            "# Slide 1\n\none\n\n# Slide 2\n\ntwo\n\nlines\n\n# Slide 10\n\nten\n\n");
}

TEST(PptxTextTest, NoSlidesAndTooManySlides) {
  auto none = pptx_text(make_zip({{"ppt/slideLayouts/slideLayout1.xml", slide({"x"})}}));
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "no ppt/slides/slideN.xml entries found in .pptx: not a slide deck, or an unsupported .pptx variant");
  std::vector<std::pair<std::string, std::string>> many;
  for (size_t i = 1; i <= kMaxSlides; ++i) many.emplace_back("ppt/slides/slide" + std::to_string(i) + ".xml", "<a/>");
  EXPECT_TRUE(pptx_text(make_zip(many)).ok());
  // One entry past the cap. This name and the message below spell out 20000, so they must change
  // together with kMaxSlides.
  many.emplace_back("ppt/slides/slide20001.xml", "<a/>");
  auto refused = pptx_text(make_zip(many));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "too many slides in .pptx: 20001 slides, over the 20000-slide cap; refusing");
}

TEST(PptxTextTest, TextBudgetEndsTheDeckWithANote) {
  // Each slide holds 40 MiB, so one fits under the 64 MiB cap and two don't.
  const std::string big(40 << 20, 'a');
  const std::string text =
      text_of(pptx_text(make_zip({{"ppt/slides/slide1.xml", slide({big})}, {"ppt/slides/slide2.xml", slide({big})}})));
  const std::string note = "[... deck truncated after slide 2; over the 67108864-byte extracted-text cap ...]\n";
  // Guards the subtraction below, which would wrap around for a text shorter than the note.
  ASSERT_GT(text.size(), note.size());
  EXPECT_EQ(text.substr(text.size() - note.size()), note);
  // The exact size shows that none of slide 2 is kept, neither its heading nor part of its text:
  // just slide 1's heading, its text, two newlines and the note.
  EXPECT_EQ(text.size(), std::string("# Slide 1\n\n").size() + big.size() + 2 + note.size());
}

}  // namespace
}  // namespace tq::sources
