// Excel text: a workbook converted by LibreOffice (openpyxl as the oracle of
// its sheets) and small packages built here for gaps, escapes, number and
// date texts, the cell cap and the malformed cases.
#include "sources/xlsx_text.h"

#include <gtest/gtest.h>

#include "test_files.h"

namespace tq::sources {
namespace {

using testing::make_zip;

// Builds a package in which sheet i has the id, relationship and part number i + 1: the first is
// rId1, stored as xl/worksheets/sheet1.xml. Names and rows are inserted as raw XML, so the caller
// must escape them.
std::string workbook(const std::vector<std::pair<std::string, std::string>>& sheets, const std::string& shared = "",
                     const std::string& styles = "") {
  std::string book = "<workbook xmlns:r=\"r\"><sheets>";
  std::string rels = "<Relationships>";
  std::vector<std::pair<std::string, std::string>> entries;
  for (size_t i = 0; i < sheets.size(); ++i) {
    const std::string n = std::to_string(i + 1);
    book += "<sheet name=\"" + sheets[i].first + "\" sheetId=\"" + n + "\" r:id=\"rId" + n + "\"/>";
    rels += "<Relationship Id=\"rId" + n + "\" Type=\"x/worksheet\" Target=\"worksheets/sheet" + n + ".xml\"/>";
    entries.emplace_back("xl/worksheets/sheet" + n + ".xml", "<worksheet><sheetData>" + sheets[i].second +
                                                                  "</sheetData></worksheet>");
  }
  book += "</sheets></workbook>";
  // Both relationships are written even when the shared strings or styles part is left out below,
  // so the reader also has to cope with targets that don't exist.
  rels += "<Relationship Id=\"rS\" Type=\"x/sharedStrings\" Target=\"sharedStrings.xml\"/>"
          "<Relationship Id=\"rY\" Type=\"x/styles\" Target=\"styles.xml\"/></Relationships>";
  entries.emplace_back("xl/workbook.xml", book);
  entries.emplace_back("xl/_rels/workbook.xml.rels", rels);
  if (!shared.empty()) entries.emplace_back("xl/sharedStrings.xml", shared);
  if (!styles.empty()) entries.emplace_back("xl/styles.xml", styles);
  return make_zip(entries);
}

// The value goes in as raw XML. For type "s" it is an index into the shared strings, and style is
// an index into cellXfs.
std::string cell(const std::string& ref, const std::string& value, const std::string& type = "n",
                 const std::string& style = "0") {
  return "<c r=\"" + ref + "\" s=\"" + style + "\" t=\"" + type + "\"><v>" + value + "</v></c>";
}

// A failed read is recorded without stopping the test; the empty text returned then fails the
// caller's comparison too.
std::string sheet_text_of(const EngineResult<std::string>& r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().to_string());
  return r.ok() ? r.value() : std::string();
}

TEST(XlsxTextTest, LibreOfficeWorkbookAgainstOpenpyxl) {
  const auto dir = testing::office_fixtures();
  if (!dir || !std::filesystem::exists(*dir / "workbook.xlsx")) GTEST_SKIP() << "LibreOffice is not installed";
  const std::string text = sheet_text_of(xlsx_text(testing::file_text(*dir / "workbook.xlsx")));
  // The first row of a sheet becomes the table's header. Later rows are not padded to its width:
  // under three header columns, Types has one row of two cells and one of four.
  EXPECT_EQ(text,
            "# Sheet People\n\n| Name | Age |\n| --- | --- |\n| Ann | 31 |\n\n"
            "# Sheet Types\n\n| 3.14159 | 42 | 1 |\n| --- | --- | --- |\n| 2024-03-07 | 2024-03-07 09:30:00 |\n"
            "| a\\|b |  |  | line one line two |\n\n");
  // openpyxl lists the sheets that have more than one row or a value in A1, which must match the
  // headings above. Once the converted workbook is there, /usr/bin/python3 with openpyxl is
  // required, or the test fails.
  const auto oracle = testing::run({"/usr/bin/python3", "-c",
                                    "import openpyxl,sys\nwb=openpyxl.load_workbook(sys.argv[1])\n"
                                    "print(' '.join(ws.title for ws in wb.worksheets if ws.max_row>1 or ws['A1'].value is not None))",
                                    (*dir / "workbook.xlsx").string()});
  ASSERT_EQ(oracle.code, 0);
  EXPECT_EQ(oracle.out, "People Types\n");
}

TEST(XlsxTextTest, GapsRowsAndEscapes) {
  // Five strings, index 0 to 4: a pipe to escape, a line break, rich text whose runs are joined
  // without the phonetic part, a CR LF pair that becomes two blanks, and an empty item.
  const std::string shared =
      "<sst><si><t>a|b</t></si><si><t>two\nlines</t></si><si><r><t>rich</t></r><r><t>text</t></r><rPh><t>ph</t></rPh></si>"
      "<si><t>cr\r\nlf</t></si><si/></sst>";
  // C1 alone puts two empty cells before it. In row 2 the step from A to CW skips 99 columns, yet
  // a single empty cell stands for them. Row 3 holds just the empty string and disappears, while
  // the blank in row 4 counts as content and gives a row.
  const std::string rows =
      "<row r=\"1\">" + cell("C1", "0", "s") + "</row>" + "<row r=\"2\">" + cell("A2", "1", "s") + cell("CW2", "2", "s") +
      cell("CX2", "3", "s") + cell("CY2", "x", "str") + "</row>" + "<row r=\"3\">" + cell("A3", "4", "s") + "</row>" +
      "<row r=\"4\">" + cell("A4", " ", "str") + "</row>";
  EXPECT_EQ(sheet_text_of(xlsx_text(workbook({{"S", rows}}, shared))),
            "# Sheet S\n\n|  |  | a\\|b |\n| --- | --- | --- |\n| two lines |  | richtext | cr  lf | x |\n|   |\n\n");
}

TEST(XlsxTextTest, NumberAndDateTexts) {
  EXPECT_EQ(xlsx_number_text(42.0), "42");
  EXPECT_EQ(xlsx_number_text(-2.0), "-2");
  EXPECT_EQ(xlsx_number_text(3.14159), "3.14159");
  // The sum is 0.30000000000000004 as a double, so the text must carry fewer digits than an exact
  // round trip would.
  EXPECT_EQ(xlsx_number_text(0.1 + 0.2), "0.3");
  EXPECT_EQ(xlsx_number_text(1e15), "1000000000000000");
  // Large whole numbers are written out in full, without an exponent.
  EXPECT_EQ(xlsx_number_text(1e20), "100000000000000000000");
  // Cells refer to the xf entries by position: 0 is plain, 1 and 2 use the built-in date and
  // date-time formats 14 and 22, and 3 and 4 use the two custom formats declared here.
  const std::string styles =
      "<styleSheet><numFmts><numFmt numFmtId=\"164\" formatCode=\"[h]:mm:ss\"/>"
      "<numFmt numFmtId=\"165\" formatCode=\"&quot;Day&quot; 0\"/></numFmts>"
      "<cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"14\"/><xf numFmtId=\"22\"/><xf numFmtId=\"164\"/>"
      "<xf numFmtId=\"165\"/></cellXfs></styleSheet>";
  // Serial 45292 is 2024-01-01, so 45358 is 66 days later, 2024-03-07; the fraction .3958333 of 24
  // hours is 09:30. The elapsed-time format in C1 and D1 leaves plain numbers, and the quoted
  // "Day" in E1's format doesn't make it a date. Error and ISO date cells keep their text.
  const std::string rows = "<row r=\"1\">" + cell("A1", "45358", "n", "1") + cell("B1", "45358.395833333336", "n", "2") +
                           cell("C1", "1.5", "n", "3") + cell("D1", "2", "n", "3") + cell("E1", "7", "n", "4") +
                           cell("F1", "1", "b") + cell("G1", "#DIV/0!", "e") + cell("H1", "2024-01-02T03:04:05", "d") +
                           "</row>";
  EXPECT_EQ(sheet_text_of(xlsx_text(workbook({{"Dates", rows}}, "", styles))),
            "# Sheet Dates\n\n| 2024-03-07 | 2024-03-07 09:30:00 | 1.5 | 2 | 7 | true | #DIV/0! | 2024-01-02T03:04:05 |\n"
            "| --- | --- | --- | --- | --- | --- | --- | --- |\n\n");
}

TEST(XlsxTextTest, CellCapAndEmptySheets) {
  std::string rows;
  // 2000 rows of 100 cells make exactly 200000, and the single cell of row 2001 goes past the cap.
  // The cells have no reference, so their column follows from their order.
  for (int r = 1; r <= 2001; ++r) {
    rows += "<row r=\"" + std::to_string(r) + "\">";
    for (int c = 0; c < 100 && (r <= 2000 || c == 0); ++c) rows += "<c t=\"n\"><v>1</v></c>";
    rows += "</row>";
  }
  // A sheet without rows and one whose only cell has no value leave no heading, so the note stays
  // at the end of the text.
  const std::string text = sheet_text_of(xlsx_text(workbook({{"Big", rows}, {"None", ""}, {"Blank", "<row r=\"1\"><c r=\"A1\"/></row>"}})));
  const std::string note = "[... sheet truncated after 200000 non-empty cells ...]\n\n";
  // Must hold before the subtraction below, which would wrap around for a shorter text.
  ASSERT_GT(text.size(), note.size());
  EXPECT_EQ(text.substr(text.size() - note.size()), note);
  EXPECT_EQ(text.find("None"), std::string::npos);
  EXPECT_EQ(text.find("Blank"), std::string::npos);
}

TEST(XlsxTextTest, SheetNamesAndErrors) {
  // The name's entities are decoded first, then the line break becomes a blank, so the heading
  // stays on one line.
  EXPECT_EQ(sheet_text_of(xlsx_text(workbook({{"a&#10;b &amp; c", "<row r=\"1\">" + cell("A1", "1") + "</row>"}}))),
            "# Sheet a b & c\n\n| 1 |\n| --- |\n\n");
  auto not_zip = xlsx_text("not a zip");
  ASSERT_FALSE(not_zip.ok());
  // rfind with position 0 tests for a prefix; the rest of the message is left open.
  EXPECT_EQ(not_zip.error().message().rfind("not a valid .xlsx workbook: ", 0), 0u);
  auto no_sheets = xlsx_text(make_zip({{"xl/workbook.xml", "<workbook><sheets/></workbook>"}}));
  ASSERT_FALSE(no_sheets.ok());
  EXPECT_EQ(no_sheets.error().message(), "no sheets found in .xlsx: not a spreadsheet, or an unsupported .xlsx variant");
  // The relationship exists but its target part does not. The error names the sheet, with the
  // quote in Q" escaped.
  auto missing = xlsx_text(make_zip({{"xl/workbook.xml", "<workbook><sheets><sheet name=\"Q&quot;\" r:id=\"r1\"/></sheets></workbook>"},
                                      {"xl/_rels/workbook.xml.rels", "<Relationships><Relationship Id=\"r1\" Target=\"gone.xml\"/></Relationships>"}}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message().rfind("sheet \"Q\\\"\" unreadable: ", 0), 0u) << missing.error().message();
  // A reference with its digits first fails the whole workbook. XFE1 below is well formed but one
  // column past XFD, the last of the grid, so just that cell is dropped.
  auto bad_ref = xlsx_text(workbook({{"S", "<row r=\"1\"><c r=\"1A\"><v>1</v></c></row>"}}));
  ASSERT_FALSE(bad_ref.ok());
  EXPECT_EQ(bad_ref.error().message(), "not a valid .xlsx workbook: malformed sheet data (cell reference out of range)");
  // Cells beyond the grid are skipped silently.
  EXPECT_EQ(sheet_text_of(xlsx_text(workbook({{"S", "<row r=\"1\">" + cell("XFE1", "1") + cell("A1", "2") + "</row>"}}))),
            "# Sheet S\n\n| 2 |\n| --- |\n\n");
}

}  // namespace
}  // namespace tq::sources
