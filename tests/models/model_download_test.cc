// Model downloads with a stand-in for curl: only https addresses are handed
// over, as a --url argument, and the file is moved into place only when its
// size and SHA-256 match.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "models/llama_backend.h"
#include "models/model_download.h"
#include "models_test_support.h"

namespace tq::models {
namespace {

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string file_text(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ModelDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // Records its arguments, then writes the content to the --output file.
    fake_curl_ = test::write_script(dir_, "curl",
                                    "printf '%s\\n' \"$@\" > '" + (dir_ / "args").string() +
                                        "'\nwhile [ $# -gt 0 ]; do [ \"$1\" = --output ] && out=\"$2\"; shift; done\n"
                                        "[ -e '" + (dir_ / "fail").string() + "' ] && { echo 'curl: (22) 404' >&2; exit 22; }\n"
                                        "printf 'model bytes' > \"$out\"");
    std::ofstream(dir_ / "reference") << "model bytes";
    // The expected digest is taken from a file holding the same bytes the script writes, so no
    // hash has to be kept in the test.
    auto digest = model_file_sha256(dir_ / "reference");
    ASSERT_TRUE(digest.ok());
    static constexpr char kDigits[] = "0123456789abcdef";
    for (uint8_t b : *digest) {
      // The high four bits come first: 0xaf gives "a" and then "f". The 32 bytes become 64
      // lowercase digits.
      sha_.push_back(kDigits[b >> 4]);
      sha_.push_back(kDigits[b & 15]);
    }
  }
  ReasoningModelSource source(std::string url, uint64_t size, std::string sha) {
    // The short label "primary" becomes part of the partial file's name, which the tests look up.
    return {"primary (test)", "primary", std::move(url), std::move(sha), size};
  }
  DownloadOptions options() {
    DownloadOptions o;
    o.curl = fake_curl_;
    return o;
  }

  std::filesystem::path dir_ = test::make_temp_dir("download");
  std::filesystem::path fake_curl_;
  std::string sha_;
};

TEST_F(ModelDownload, AVerifiedDownloadIsMovedIntoPlace) {
  const auto model = dir_ / "model.gguf";
  // The size is 11 because "model bytes" is 5 + 1 + 5 characters.
  auto done = download_verified_model_file(source("https://models.example/m.gguf", 11, sha_), model, options());
  ASSERT_TRUE(done.ok()) << done.error();
  EXPECT_EQ(file_text(model), "model bytes");
  EXPECT_FALSE(std::filesystem::exists(partial_download_path(model, "primary")));
  const std::string args = file_text(dir_ / "args");
  // With one argument per line, this match shows that the address follows --url directly and is
  // not a bare argument.
  EXPECT_NE(args.find("--url\nhttps://models.example/m.gguf\n"), std::string::npos) << args;
  EXPECT_NE(args.find("--proto\n=https\n"), std::string::npos);
  // The expected size is also passed to curl as its download limit.
  EXPECT_NE(args.find("--max-filesize\n11\n"), std::string::npos);
}

TEST_F(ModelDownload, WrongSizeOrDigestLeavesTheModelPathAlone) {
  const auto model = dir_ / "model.gguf";
  // One byte more than the script writes, so the size check fails even though the digest is right.
  auto short_size = download_verified_model_file(source("https://h/m", 12, sha_), model, options());
  ASSERT_FALSE(short_size.ok());
  EXPECT_EQ(short_size.error(), "the download has 11 bytes, not the expected 12");
  // The size is right this time, so the check gets as far as the digest, which is well formed but
  // different.
  auto wrong = download_verified_model_file(source("https://h/m", 11, std::string(64, 'a')), model, options());
  ASSERT_FALSE(wrong.ok());
  EXPECT_NE(wrong.error().find("does not match the expected"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(model));
  EXPECT_FALSE(std::filesystem::exists(partial_download_path(model, "primary")));
}

TEST_F(ModelDownload, OnlyHttpsAddressesReachCurl) {
  for (const char* url : {"http://h/m", "file:///etc/passwd", "-o/tmp/x", "https://", "https://h/a b", "HTTPS:/h"}) {
    auto refused = download_verified_model_file(source(url, 11, sha_), dir_ / "m.gguf", options());
    ASSERT_FALSE(refused.ok()) << url;
    EXPECT_NE(refused.error().find("is not an https address"), std::string::npos) << url;
  }
  // The script writes args before anything else, so a missing file proves it was not started.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "args")) << "curl must not have run";
  EXPECT_TRUE(acceptable_download_address("HTTPS://host/path?q=1"));
}

TEST_F(ModelDownload, CurlFailuresAreReportedWithWhatItSaid) {
  // The file's existence is the switch; its content is not read.
  std::ofstream(dir_ / "fail") << "";
  auto failed = download_verified_model_file(source("https://h/m", 11, sha_), dir_ / "m.gguf", options());
  ASSERT_FALSE(failed.ok());
  // The message joins the exit status with what the script printed on its error stream.
  EXPECT_EQ(failed.error(), "curl failed (exit status: 22): curl: (22) 404");
}

}  // namespace
}  // namespace tq::models
