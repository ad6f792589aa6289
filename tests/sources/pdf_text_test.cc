// PDF text: pages of a PDF that Debian ships checked against pdftotext, small
// PDFs written here and rebuilt by qpdf (blank pages, heading marks,
// encryption), broken files, and the helper process's limits.
#include "sources/pdf_text.h"
#include "pdf_parser.h"

#include <gtest/gtest.h>

#include <sstream>

#include "common/temp_dir.h"
#include "test_files.h"

namespace tq::sources {
namespace {

// Extracts PDF text by two routes, directly in this process and through a separate helper program,
// and compares the result with pdftotext or with fixed strings. The shipped PDF gives real pages,
// while a small writer makes pages with known content and passes them through qpdf. Tests that
// need a tool or file missing from the machine skip themselves or stop early. The failure tests
// tell apart a PDF that can't be read, a helper that breaks down and a helper that never starts,
// since each gives a different message or error kind.
const std::filesystem::path kShippedPdf = "/usr/share/doc/libtasn1-doc/libtasn1.pdf";

// Comparing word lists leaves out differences in spacing and line breaks.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::istringstream in{std::string(text)};
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// A PDF with one page per text (an empty text: a blank page), its cross
// reference rebuilt by qpdf so the file is well formed.
std::string qpdf_pages(const std::vector<std::string>& pages, const std::vector<std::string>& qpdf_args = {}) {
  // The text written here has no cross reference table, which is why it has to go through qpdf
  // before use.
  std::string pdf = "%PDF-1.4\n1 0 obj << /Type /Catalog /Pages 2 0 R >> endobj\n";
  std::string kids;
  // Objects 1 to 3 are the catalog, the page tree and the font, so pages start at 4. Each page
  // takes two numbers, itself and then its content: three pages use 4/5, 6/7 and 8/9.
  int next = 4;
  std::string objects;
  for (const std::string& text : pages) {
    const int page = next++;
    const int content = next++;
    kids += std::to_string(page) + " 0 R ";
    std::string stream;
    int y = 720;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line); y -= 16) {
      // The line goes into a PDF string literal as it is, so page texts must not contain
      // backslashes or unbalanced parentheses. An empty text runs this loop zero times and leaves
      // an empty stream, hence a blank page.
      stream += "BT /F1 12 Tf 72 " + std::to_string(y) + " Td (" + line + ") Tj ET\n";
    }
    objects += std::to_string(page) + " 0 obj << /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents " +
               std::to_string(content) + " 0 R /Resources << /Font << /F1 3 0 R >> >> >> endobj\n";
    objects += std::to_string(content) + " 0 obj << /Length " + std::to_string(stream.size()) + " >> stream\n" +
               stream + "endstream endobj\n";
  }
  // The page tree needs the list of page numbers, so it is put together after the loop although
  // its object number is lower.
  pdf += "2 0 obj << /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >> endobj\n";
  pdf += "3 0 obj << /Type /Font /Subtype /Type1 /BaseFont /Helvetica >> endobj\n" + objects;
  pdf += "trailer << /Root 1 0 R >>\n%%EOF\n";
  tq::testing::TempDir dir("tq-pdf");
  testing::write_file(dir / "in.pdf", pdf);
  std::vector<std::string> argv = {"qpdf", (dir / "in.pdf").string()};
  // The options go between the input and output names, so an "--encrypt" group must bring its own
  // closing "--".
  argv.insert(argv.end(), qpdf_args.begin(), qpdf_args.end());
  argv.push_back((dir / "out.pdf").string());
  testing::run(argv);
  return testing::file_text(dir / "out.pdf");
}

std::string pdf_text_of(const EngineResult<std::string>& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? r.value() : std::string();
}

std::string helper() { return std::string(TQ_BIN_DIR) + "/tavelquorn_pdf_text"; }

TEST(PdfTextTest, ShippedPdfMatchesPdftotextPageByPage) {
  if (!std::filesystem::exists(kShippedPdf) || !testing::have_program("pdftotext")) {
    GTEST_SKIP() << "libtasn1-doc's PDF or poppler-utils is not installed";
  }
  const std::string bytes = testing::file_text(kShippedPdf);
  const std::string text = pdf_text_of(extract_pdf_text_with_helper(bytes, helper(), {}));
  const auto info = testing::run({"pdfinfo", kShippedPdf.string()});
  const size_t pages_at = info.out.find("Pages:");
  // Without this check a failed pdfinfo would send a meaningless position into the substr below.
  ASSERT_NE(pages_at, std::string::npos);
  // Skips the six characters of "Pages:"; stoi passes over the blanks before the number.
  const int pages = std::stoi(info.out.substr(pages_at + 6));
  ASSERT_GT(pages, 3);
  for (int n = 1; n <= pages; ++n) {
    const auto page = testing::run({"pdftotext", "-enc", "UTF-8", "-f", std::to_string(n), "-l", std::to_string(n),
                                    kShippedPdf.string(), "-"});
    // The blank line is part of the search text, so "# Page 1" can't match the heading of page 10.
    const std::string heading = "# Page " + std::to_string(n) + "\n\n";
    const size_t start = text.find(heading);
    // A page without words must have no heading at all, so finding one is the failure here.
    if (words(page.out).empty()) {
      EXPECT_EQ(start, std::string::npos) << "blank page " << n;
      continue;
    }
    ASSERT_NE(start, std::string::npos) << "page " << n;
    const size_t end = text.find("\n\n# Page ", start + heading.size());
    // The section runs up to the next page heading, or to the end of the text for the last page
    // with words.
    std::string section = text.substr(start + heading.size(), end == std::string::npos ? std::string::npos
                                                                                       : end - start - heading.size());
    // Our heading escape is the only difference a page may show.
    for (size_t at; (at = section.find("\\#")) != std::string::npos;) section.erase(at, 1);
    EXPECT_EQ(words(section), words(page.out)) << "page " << n;
  }
}

TEST(PdfTextTest, BlankPagesKeepTheirNumbersAndHeadingsAreEscaped) {
  if (!testing::have_program("qpdf")) GTEST_SKIP() << "qpdf is not installed";
  const std::string pdf = qpdf_pages({"First page", "", "#3 Plan\nbody"});
  // Page 2 is blank and gets no section, yet the next one is still numbered 3. "#3 Plan" is
  // escaped even though no blank follows its "#".
  EXPECT_EQ(pdf_text_of(extract_pdf_text_in_process(pdf)), "# Page 1\n\nFirst page\n\n# Page 3\n\n\\#3 Plan\nbody\n\n");
  EXPECT_EQ(pdf_text_of(extract_pdf_text_in_process(qpdf_pages({"", ""}))), "");
}

TEST(PdfTextTest, EncryptionWithAndWithoutTheEmptyPassword) {
  if (!testing::have_program("qpdf")) GTEST_SKIP() << "qpdf is not installed";
  // The first password is the user's and the second the owner's. With an empty user password the
  // file is encrypted but opens without asking.
  const std::string open = qpdf_pages({"Open text"}, {"--encrypt", "", "owner", "256", "--"});
  EXPECT_EQ(pdf_text_of(extract_pdf_text_in_process(open)), "# Page 1\n\nOpen text\n\n");
  const std::string locked = qpdf_pages({"Secret"}, {"--encrypt", "user", "owner", "256", "--"});
  auto refused = extract_pdf_text_in_process(locked);
  ASSERT_FALSE(refused.ok());
  // The wording inside the parentheses is left open; just the fixed start and the closing bracket
  // are compared.
  EXPECT_EQ(refused.error().message().rfind("couldn't read .pdf: encrypted, and the empty password didn't open it (", 0),
            0u)
      << refused.error().message();
  EXPECT_EQ(refused.error().message().back(), ')');
}

TEST(PdfTextTest, NotAPdfAndBrokenVariants) {
  auto junk = extract_pdf_text_with_helper("plain text, no PDF", helper(), {});
  ASSERT_FALSE(junk.ok());
  EXPECT_EQ(junk.error().kind(), EngineError::Kind::DocumentExtraction);
  EXPECT_EQ(junk.error().message().rfind("couldn't read .pdf: ", 0), 0u);
  if (!testing::have_program("qpdf")) return;
  // Cut at every tenth of the file: each either reads or fails with a
  // "couldn't read .pdf: " message; the daemon's side never goes down.
  const std::string pdf = qpdf_pages({"alpha", "beta"});
  // Whole-number division can add one more cut near the end: 1005 bytes give steps of 100 and a
  // tenth cut at 1000.
  for (size_t cut = pdf.size() / 10; cut < pdf.size(); cut += pdf.size() / 10) {
    auto r = extract_pdf_text_with_helper(std::string_view(pdf).substr(0, cut), helper(), {});
    if (!r.ok()) {
      EXPECT_EQ(r.error().message().rfind("couldn't read .pdf: ", 0), 0u) << cut;
    }
  }
}

TEST(PdfTextTest, HelperThatBreaksDownGivesTheMalformedStructureMessage) {
  // The helper under a tiny address space cannot even load poppler's work.
  PdfHelperLimits tiny;
  tiny.address_space_bytes = 8 << 20;
  const std::string bytes = testing::file_text(std::filesystem::exists(kShippedPdf) ? kShippedPdf : "/dev/null");
  // The starved run makes sense only where the address space limit is really applied.
  if (pdf_helper_limits_address_space()) {
    auto starved = extract_pdf_text_with_helper(bytes, helper(), tiny);
    ASSERT_FALSE(starved.ok());
    EXPECT_EQ(starved.error().message(), kPdfBreakdownMessage);
  }
  // A helper that overruns its time is killed.
  tq::testing::TempDir dir("tq-pdf-helper");
  // The exec makes sleep take over the shell's process, so killing the helper ends the sleep too
  // instead of leaving it behind for a minute.
  testing::write_file(dir / "slow", "#!/bin/sh\nexec sleep 60\n");
  std::filesystem::permissions(dir / "slow", std::filesystem::perms::owner_all);
  PdfHelperLimits quick;
  quick.wall_time = std::chrono::seconds(1);
  auto slow = extract_pdf_text_with_helper("%PDF-1.4", dir / "slow", quick);
  ASSERT_FALSE(slow.ok());
  // A helper killed for time gives the same message as one starved of memory, so callers can't
  // tell the two apart.
  EXPECT_EQ(slow.error().message(), kPdfBreakdownMessage);
  // A helper that cannot be started is an I/O error.
  auto missing = extract_pdf_text_with_helper("%PDF-1.4", dir / "missing", {});
  ASSERT_FALSE(missing.ok());
  // The error kind differs from that of a bad document, because here the fault lies with the
  // installation and not with the PDF.
  EXPECT_EQ(missing.error().kind(), EngineError::Kind::Io);
}

}  // namespace
}  // namespace tq::sources
