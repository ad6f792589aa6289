// The scan that ingest and the stored text pass takes every private key of
// the hosted-site tools' table (keys as the real tools write them, in the
// shapes pages, documents and code give them, and shown shortened), and no
// line of a key's body reaches what is stored whole; what the table
// publishes of how a key file starts is no key there either.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../handlers/private_file_cases.h"
#include "base/text.h"
#include "common/temp_dir.h"
#include "secret_scan/secret_scan.h"

namespace tq::secret_scan {
namespace {

using handlers::testing::PrivateFileCase;

// The runs of base64 in `text` (either alphabet) at least `shortest` long.
std::vector<std::string> base64_runs(std::string_view text, size_t shortest) {
  std::vector<std::string> runs;
  std::string run;
  auto flush = [&] {
    if (run.size() >= shortest) runs.push_back(run);
    run.clear();
  };
  for (char c : text) {
    if (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '-' || c == '_') {
      run.push_back(c);
    } else {
      flush();
    }
  }
  flush();
  return runs;
}

// The runs of base64 in `text` long enough to be a key's line or most of one.
std::vector<std::string> long_base64_runs(std::string_view text) { return base64_runs(text, 40); }

TEST(KeyShapes, EveryTextKeyIsRedactedWithNoBodyLineLeftWhole) {
  tq::testing::TempDir dir;
  ASSERT_TRUE(handlers::testing::make_key_files(dir.path()));
  size_t judged = 0;
  for (const PrivateFileCase& c : handlers::testing::private_file_cases(dir.path())) {
    if (c.reason != "looks like a private key" || !base::is_valid_utf8(c.content)) continue;
    SCOPED_TRACE(std::string(c.name) + ": " + c.file);
    const SecretScanResult scanned = scan_secrets(c.content);
    EXPECT_NE(scanned.redacted_lines, 0u);
    for (const std::string& run : long_base64_runs(c.content))
      EXPECT_EQ(scanned.text.find(run), std::string::npos) << run << "\nin:\n" << scanned.text;
    ++judged;
  }
  EXPECT_GE(judged, 15u);
}

// What a page shows of how a key file starts (a framing, the opening line
// every OpenSSH key of a kind shares, cut short; stand-ins typed after
// it; a made-up key cut inside its lines; a real key cut to lines of its
// public part, with each mark) is no key, and the scan leaves
// it as the hosted-site tools publish it (a made-up line may still pass
// for a token).
TEST(KeyShapes, HowAKeyFileStartsIsNoKey) {
  tq::testing::TempDir dir;
  ASSERT_TRUE(handlers::testing::make_key_files(dir.path()));
  size_t judged = 0;
  for (const handlers::testing::PublishedFileCase& c : handlers::testing::published_file_cases(dir.path())) {
    if (!c.file.starts_with("docs/") || c.content.find("PRIVATE KEY-----\n") == std::string::npos) continue;
    SCOPED_TRACE(c.file);
    EXPECT_FALSE(holds_private_key(c.content));
    const SecretScanResult scanned = scan_secrets(c.content);
    EXPECT_EQ(scanned.text.find("[redacted: private key]"), std::string::npos) << scanned.text;
    EXPECT_NE(scanned.text.find("PRIVATE KEY-----\n"), std::string::npos) << scanned.text;
    ++judged;
  }
  EXPECT_GE(judged, 14u);
}

// The runs of base64 in `text` at least `shortest` long that are text of
// the key `pem` as its tool wrote it.
std::vector<std::string> key_text_runs(std::string_view text, const std::string& pem, size_t shortest) {
  std::vector<std::string> runs = base64_runs(text, shortest);
  std::erase_if(runs, [&](const std::string& run) { return pem.find(run) == std::string::npos; });
  return runs;
}

// A key shown whole but for one mark, at any of its body lines, or with
// its lines "redacted" by "…" in place of a third of their characters (the
// end or the middle of every line, or of one line), is a key, and the scan
// leaves none of its text: every mark at every line, for every kind of key
// the tools write.
TEST(KeyShapes, AKeyWithAMarkOrATrimAnywhereIsAKey) {
  tq::testing::TempDir dir;
  ASSERT_TRUE(handlers::testing::make_key_files(dir.path()));
  using handlers::testing::Trim;
  size_t judged = 0;
  for (const handlers::testing::KeyKind& kind : handlers::testing::marked_key_kinds()) {
    const std::string pem = handlers::testing::key_file(dir.path(), kind.file);
    const size_t lines = handlers::testing::body_line_count(pem);
    ASSERT_GE(lines, 2u) << kind.file;
    std::vector<std::pair<std::string, std::string>> shown;
    for (size_t line = 0; line < lines; ++line) {
      for (const handlers::testing::KeyMark& mark : handlers::testing::key_marks())
        shown.emplace_back(std::string(mark.name) + " line " + std::to_string(line + 1),
                           handlers::testing::marked_key(pem, mark, line));
      for (const Trim trim : {Trim::kEnd, Trim::kMiddle})
        shown.emplace_back("line " + std::to_string(line + 1) + " trimmed at " + trim_name(trim),
                           handlers::testing::trimmed_key(pem, trim, line));
    }
    for (const Trim trim : {Trim::kEnd, Trim::kMiddle})
      shown.emplace_back(std::string("every line trimmed at ") + trim_name(trim), handlers::testing::trimmed_key(pem, trim));
    // Trimmed in a script's string and in a page, "…" escaped as each writes it.
    const std::string trimmed = handlers::testing::trimmed_key(pem, Trim::kEnd);
    shown.emplace_back("every line trimmed at its end, in a JSON string",
                       "{\"key\": \"" +
                           handlers::testing::replace_all(handlers::testing::replace_all(trimmed, "\n", "\\n"),
                                                          "\xE2\x80\xA6", "\\u2026") +
                           "\"}");
    shown.emplace_back("every line trimmed at its middle, in a page",
                       "<p>" +
                           handlers::testing::replace_all(
                               handlers::testing::replace_all(handlers::testing::trimmed_key(pem, Trim::kMiddle), "\n",
                                                              "<br>\n"),
                               "\xE2\x80\xA6", "&hellip;") +
                           "</p>");
    shown.emplace_back("a \"...\" line before line 1",
                       handlers::testing::edit_body_lines(pem, [](const std::string& text, size_t at) {
                         return (at == 0 ? "...\n" : "") + text + "\n";
                       }));
    for (auto& [how, text] : handlers::testing::twice_cut_keys(pem)) shown.emplace_back(std::move(how), std::move(text));
    for (const auto& [how, text] : shown) {
      SCOPED_TRACE(std::string(kind.name) + ", " + how + ":\n" + text);
      EXPECT_TRUE(holds_private_key(text));
      const SecretScanResult scanned = scan_secrets("Deploy key:\n\n" + text + "\nKeep it safe.\n");
      for (const std::string& run : key_text_runs(text, pem, 16))
        EXPECT_EQ(scanned.text.find(run), std::string::npos) << run << "\nin:\n" << scanned.text;
      EXPECT_NE(scanned.text.find("Keep it safe."), std::string::npos) << scanned.text;
      ++judged;
    }
  }
  EXPECT_GE(judged, 1000u);
}

}  // namespace
}  // namespace tq::secret_scan
