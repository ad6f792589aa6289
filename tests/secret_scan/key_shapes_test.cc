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

// The runs of base64 in `text` long enough to be a key's line or most of one.
std::vector<std::string> long_base64_runs(std::string_view text) {
  std::vector<std::string> runs;
  std::string run;
  auto flush = [&] {
    if (run.size() >= 40) runs.push_back(run);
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
// it; a made-up key cut inside its lines) is no key, and the scan leaves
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

}  // namespace
}  // namespace tq::secret_scan
