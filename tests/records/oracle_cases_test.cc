// Every case of the frozen reference table: a record type, the exact bytes
// read, and the result the reading rules give (ok, or the full error text
// with its position). The table was produced by an independent reference
// reader (tools/json_oracle) over hand-picked texts, every prefix of them
// and single-byte changes of them, so it pins error texts and positions far
// beyond what hand-written cases reach. TQ_JSON_ORACLE_CASES may name
// another table of the same form (for example a larger generated one).
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "oracle_dispatch.h"

namespace tq::records {
namespace {

// The table writes the bytes read as printable ASCII, a backslash doubled
// and any other byte as \xHH.
std::string unescape_bytes(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
    } else if (text[i + 1] == '\\') {
      out.push_back('\\');
      ++i;
    } else {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 2, 2), nullptr, 16)));
      i += 3;
    }
  }
  return out;
}

std::string printable(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    if (c >= 0x20 && c < 0x7f) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    }
  }
  return out;
}

// The table keeps one case per line: backslashes doubled, line breaks and
// other control characters written as escapes.
std::string escaped(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20) {
      char buf[16];
      std::snprintf(buf, sizeof buf, "\\u{%x}", c);
      out += buf;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x85) {
      out += "\\u{85}";
      ++i;
    } else if (c == 0xe2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xa8 || static_cast<unsigned char>(text[i + 2]) == 0xa9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xa8 ? "\\u{2028}" : "\\u{2029}";
      i += 2;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

TEST(OracleCases, EveryCaseGivesTheReferenceResult) {
  std::string path = std::string(TQ_SOURCE_DIR) + "/tests/records/data/oracle_cases.tsv";
  if (const char* other = std::getenv("TQ_JSON_ORACLE_CASES")) path = other;
  std::ifstream in(path);
  ASSERT_TRUE(in.good()) << "cannot open " << path;

  const auto& checks = oracle::checks();
  std::string line;
  size_t cases = 0;
  std::vector<std::string> mismatches;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> parts;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, '\t')) parts.push_back(part);
    if (line.back() == '\t') parts.push_back("");
    ASSERT_GE(parts.size(), 3u) << line;
    auto check = checks.find(parts[0]);
    ASSERT_NE(check, checks.end()) << "no reader for " << parts[0];
    std::string bytes = unescape_bytes(parts[1]);
    std::string expected = parts[2] == "ok" ? "ok" : "err\t" + (parts.size() > 3 ? parts[3] : "");
    std::string actual = check->second(bytes);
    if (actual.rfind("err\t", 0) == 0) actual = "err\t" + escaped(actual.substr(4));
    ++cases;
    if (actual != expected && mismatches.size() < 40) {
      mismatches.push_back(parts[0] + " " + printable(bytes) + "\n    expected: " + expected +
                           "\n    actual:   " + actual);
    }
  }
  EXPECT_GT(cases, 0u);
  std::string report;
  for (const auto& m : mismatches) report += m + "\n";
  EXPECT_TRUE(mismatches.empty()) << mismatches.size() << "+ mismatches of " << cases << " cases:\n" << report;
}

}  // namespace
}  // namespace tq::records
