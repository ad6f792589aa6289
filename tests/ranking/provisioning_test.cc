// Downloading a reasoning model file from a loopback HTTPS server with a
// certificate made for the test: resume, size checks and the size cap, the
// digest, redirects (https only), fallback sources, and curl's verification
// staying on.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "models/reasoning_catalogue.h"
#include "platform/child_process.h"
#include "reasoning/provisioning.h"
#include "ranking_support.h"

namespace tq::reasoning {
namespace {

using models::ProvisionFailed;
using models::ProvisionReady;
using models::ReasoningModelSource;

// The certificate, the file content and the HTTPS server are made once for the suite, since
// starting them is slow. Each test gets its own target path, options and empty request log, then
// runs provision_reasoning_model against the server and reads the outcome from the status, the
// disk and the log.
class Provisioning : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new std::filesystem::path(test::make_temp_dir("https"));
    const std::filesystem::path& dir = *dir_;
    std::filesystem::create_directories(dir / "www");
    platform::SpawnOptions openssl;
    openssl.program = "/usr/bin/openssl";
    // The certificate signs itself, so it can serve as its own CA file. The subjectAltName entry
    // is needed because curl checks the address in the URL against it, and -nodes leaves the key
    // without a passphrase for the server to load.
    openssl.args = {"req",     "-x509", "-newkey", "ec",      "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", (dir / "key.pem").string(),   "-out",     (dir / "cert.pem").string(),
                    "-days",   "2",     "-subj",   "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"};
    openssl.stdout_redirect = platform::StdioRedirect::null();
    openssl.stderr_redirect = platform::StdioRedirect::null();
    auto made = platform::spawn_process(openssl);
    ASSERT_TRUE(made.ok());
    // openssl must have ended before the server opens the certificate and key.
    auto status = made->wait();
    ASSERT_TRUE(status.ok() && status->success()) << "openssl could not make a certificate";

    // A fixed seed gives the same bytes, and so the same digest, on each run.
    std::mt19937 random(7);
    content_ = new std::string(200000, '\0');
    for (char& c : *content_) c = static_cast<char>(random());
    test::write_text(dir / "www" / "model.bin", *content_);
    digest_ = new std::string(*file_sha256_hex(dir / "www" / "model.bin", nullptr));

    platform::SpawnOptions python;
    python.program = "/usr/bin/python3";
    python.args = {std::string(TQ_SOURCE_DIR) + "/tests/ranking/data/https_server.py", (dir / "www").string(),
                   (dir / "cert.pem").string(), (dir / "key.pem").string(), (dir / "port").string(),
                   (dir / "requests.log").string()};
    python.stdout_redirect = platform::StdioRedirect::null();
    auto started = platform::spawn_process(python);
    ASSERT_TRUE(started.ok()) << started.error().message;
    server_ = new platform::ChildProcess(std::move(started).value());
    // The server picks its port and writes it to this file, which also serves as the sign that it
    // has started. The wait is at most 500 x 20 ms, about 10 seconds.
    for (int i = 0; i < 500 && !std::filesystem::exists(dir / "port"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(std::filesystem::exists(dir / "port")) << "the HTTPS server did not start";
    base_ = new std::string("https://127.0.0.1:" + test::file_text(dir / "port"));
  }

  static void TearDownTestSuite() {
    // The pointer is still null when the set-up stopped before the server was started.
    if (server_) {
      (void)server_->terminate(std::chrono::milliseconds(2000));
      delete server_;
      server_ = nullptr;
    }
  }

  void SetUp() override {
    // base_ is assigned last in the suite's set-up, so a value here means that the certificate,
    // the content and the server are all in place.
    ASSERT_NE(base_, nullptr);
    // The "models" directory is not created here: provisioning has to make it, and a test that
    // plants a partial file must make it first.
    target = test::make_temp_dir("target") / "models" / "model.gguf";
    // curl trusts the test server only through this file.
    options.ca_file = *dir_ / "cert.pem";
    // Failed downloads are tried again, and a real pause would make these tests slow.
    options.pause_between_attempts = std::chrono::milliseconds(0);
    // Clears the requests of earlier tests so that searches and counts see this test's alone. It
    // relies on the server opening the log anew for each entry.
    std::filesystem::remove(*dir_ / "requests.log");
  }

  // The label is used in two ways: with " (test host)" it names the source in error messages, and
  // alone it is part of the partial file's name.
  ReasoningModelSource source(const std::string& label, const std::string& path, uint64_t size,
                              const std::string& digest) {
    return ReasoningModelSource{label + " (test host)", label, *base_ + path, digest, size};
  }
  ReasoningModelSource good(const std::string& label = "primary") {
    return source(label, "/model.bin", content_->size(), *digest_);
  }
  // Works on a copy of the state, so the pointer into it stays valid while the message is read.
  // Any other state gives a text in brackets that matches no expected message and shows up in the
  // test output.
  std::string failure(models::ProvisionStatus& status) {
    const auto state = status.get();
    const auto* failed = std::get_if<ProvisionFailed>(&state);
    return failed ? failed->message : "(not failed: " + models::provision_status_text(state) + ")";
  }
  std::string requests() { return test::file_text(*dir_ / "requests.log"); }

  // Set once by SetUpTestSuite; the tests only read them, so their order does not matter.
  static std::filesystem::path* dir_;
  static std::string* content_;
  static std::string* digest_;
  static std::string* base_;
  static platform::ChildProcess* server_;
  std::filesystem::path target;
  ProvisionOptions options;
};

std::filesystem::path* Provisioning::dir_ = nullptr;
std::string* Provisioning::content_ = nullptr;
std::string* Provisioning::digest_ = nullptr;
std::string* Provisioning::base_ = nullptr;
platform::ChildProcess* Provisioning::server_ = nullptr;

TEST_F(Provisioning, DownloadsVerifiesAndMovesIntoPlace) {
  models::ProvisionStatus status;
  provision_reasoning_model(target, status, {good()}, options);
  // The call returns only once the outcome is settled, so the status can be read without waiting.
  ASSERT_TRUE(std::holds_alternative<ProvisionReady>(status.get())) << failure(status);
  EXPECT_EQ(test::file_text(target), *content_);
  // The partial file is gone because it became the target.
  EXPECT_FALSE(std::filesystem::exists(models::partial_download_path(target, "primary")));
}

TEST_F(Provisioning, ResumesAPartialDownload) {
  std::filesystem::create_directories(target.parent_path());
  // The planted bytes are the true first 40000, so the file completed from there still has the
  // right digest.
  test::write_text(models::partial_download_path(target, "primary"), content_->substr(0, 40000));
  models::ProvisionStatus status;
  auto upper = good();
  // A digest in capitals must be accepted too. The cast to unsigned char is needed because toupper
  // is undefined for negative values.
  for (char& c : upper.sha256_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  provision_reasoning_model(target, status, {upper}, options);
  ASSERT_TRUE(std::holds_alternative<ProvisionReady>(status.get())) << failure(status);
  EXPECT_EQ(test::file_text(target), *content_);
  // The range in the log proves that only the rest was asked for; a fresh download would give the
  // same file.
  EXPECT_NE(requests().find("/model.bin range=bytes=40000-"), std::string::npos) << requests();
}

TEST_F(Provisioning, SizeChecks) {
  // One byte short: the download succeeds, the check fails and the file goes.
  models::ProvisionStatus short_status;
  // The source claims 200001 bytes while the server sends 200000. That is under curl's cap, so
  // only the check after the download can notice.
  provision_reasoning_model(target, short_status, {source("primary", "/model.bin", content_->size() + 1, *digest_)},
                            options);
  EXPECT_EQ(failure(short_status),
            "every configured source failed to download or verify (primary (test host): downloaded file is " +
                std::to_string(content_->size()) + " bytes, expected exactly " + std::to_string(content_->size() + 1) +
                "); will retry automatically, with backoff");
  // A complete file of the wrong size must not stay, or the next run would try to resume it.
  EXPECT_FALSE(std::filesystem::exists(models::partial_download_path(target, "primary")));
  EXPECT_FALSE(std::filesystem::exists(target));

  // Larger than the expected size: curl refuses it (the size cap), three times.
  std::filesystem::remove(*dir_ / "requests.log");
  models::ProvisionStatus capped;
  provision_reasoning_model(target, capped, {source("primary", "/model.bin", 1000, *digest_)}, options);
  // 63 is curl's code for a file above --max-filesize, here 200000 bytes against a cap of 1000.
  EXPECT_NE(failure(capped).find("primary (test host): curl exited with exit code: 63: "), std::string::npos)
      << failure(capped);
  size_t attempts = 0;
  // Counts the log entries by searching again from one past the last match. curl's own --retry
  // covers only passing errors and not this one, so the three requests come from the provisioning
  // code.
  for (size_t at = requests().find("/model.bin"); at != std::string::npos; at = requests().find("/model.bin", at + 1)) {
    ++attempts;
  }
  EXPECT_EQ(attempts, 3u);
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(Provisioning, WrongDigestDeletesTheDownload) {
  models::ProvisionStatus status;
  // Well formed as a SHA-256 in hex, so the failure comes from comparing the digests and not from
  // reading them.
  const std::string wrong(64, 'a');
  provision_reasoning_model(target, status, {source("primary", "/model.bin", content_->size(), wrong)}, options);
  // The size is right here, so the download gets as far as the digest check, and the message shows
  // both values.
  EXPECT_EQ(failure(status), "every configured source failed to download or verify (primary (test host): checksum "
                             "mismatch: downloaded file hashes to " +
                                 *digest_ + ", expected " + wrong + "); will retry automatically, with backoff");
  EXPECT_FALSE(std::filesystem::exists(models::partial_download_path(target, "primary")));
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(Provisioning, RedirectsStayOnHttps) {
  models::ProvisionStatus refused;
  provision_reasoning_model(target, refused,
                            {source("primary", "/redirect-http", content_->size(), *digest_)}, options);
  // 1 is curl's code for a protocol that is not allowed, which --proto-redir =https causes on the
  // redirect to http.
  EXPECT_NE(failure(refused).find("primary (test host): curl exited with exit code: 1: "), std::string::npos)
      << failure(refused);
  // The redirect's own entry comes first in the log, so a fetch of the target would stand after a
  // line feed.
  EXPECT_EQ(requests().find("\n/model.bin"), std::string::npos) << "the http address was never fetched";
  EXPECT_FALSE(std::filesystem::exists(target));

  models::ProvisionStatus followed;
  provision_reasoning_model(target, followed, {source("primary", "/redirect-https", content_->size(), *digest_)},
                            options);
  // The same kind of redirect is followed when it stays on https, so the refusal above is about
  // the protocol.
  EXPECT_TRUE(std::holds_alternative<ProvisionReady>(followed.get())) << failure(followed);
}

TEST_F(Provisioning, FallbackSourceAndItsLastError) {
  std::filesystem::create_directories(target.parent_path());
  // The partial file belongs to the primary source by its label, so the fallback must neither
  // resume from it nor leave it behind.
  test::write_text(models::partial_download_path(target, "primary"), "stale bytes");
  models::ProvisionStatus status;
  provision_reasoning_model(target, status,
                            {source("primary", "/missing.bin", content_->size(), *digest_), good("fallback")}, options);
  ASSERT_TRUE(std::holds_alternative<ProvisionReady>(status.get())) << failure(status);
  EXPECT_FALSE(std::filesystem::exists(models::partial_download_path(target, "primary")))
      << "the other source's partial file is removed";

  // The second run must start without the model that the first one put in place.
  std::filesystem::remove(target);
  models::ProvisionStatus both;
  provision_reasoning_model(target, both,
                            {source("primary", "/missing.bin", 100000, *digest_), source("fallback", "/gone.bin", 100000, *digest_)},
                            options);
  // Both sources fail, but the message names only the last one tried.
  EXPECT_EQ(failure(both),
            "every configured source failed to download or verify (fallback (test host): curl exited with exit code: "
            "22: curl: (22) The requested URL returned error: 404); will retry automatically, with backoff");
  models::ProvisionStatus none;
  provision_reasoning_model(target, none, {}, options);
  // With no sources the run still ends as failed, with nothing between the parentheses.
  EXPECT_EQ(failure(none), "every configured source failed to download or verify (); will retry automatically, with backoff");
}

TEST_F(Provisioning, VerificationStaysOn) {
  // Without the CA file curl uses the system's certificates, which do not know the one made for
  // this test. It must then stop with code 60, a certificate it cannot verify.
  options.ca_file.reset();
  models::ProvisionStatus status;
  provision_reasoning_model(target, status, {good()}, options);
  EXPECT_NE(failure(status).find("curl exited with exit code: 60: "), std::string::npos) << failure(status);
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(Provisioning, FailuresBeforeAnyDownload) {
  // A plain file stands where a directory is needed, so creating "models" below it fails before
  // any source is tried.
  const auto blocker = test::make_temp_dir("blocked") / "file";
  test::write_text(blocker, "x");
  models::ProvisionStatus status;
  provision_reasoning_model(blocker / "models" / "model.gguf", status, {good()}, options);
  EXPECT_TRUE(failure(status).starts_with("couldn't create " + (blocker / "models").string() + ": ")) << failure(status);

  // A program that cannot be started is reported for the source, in different words from a curl
  // that ran and failed.
  options.curl = "/nonexistent/curl";
  models::ProvisionStatus no_curl;
  provision_reasoning_model(target, no_curl, {good()}, options);
  EXPECT_NE(failure(no_curl).find("primary (test host): failed to run curl: "), std::string::npos) << failure(no_curl);

  // Set back to a real path so that the next failure comes from the address and not from the
  // program.
  options.curl = "/usr/bin/curl";
  models::ProvisionStatus not_https;
  auto plain = good();
  // The text has the form of a curl option and is no address, so the https check must refuse it.
  plain.url = "--config=/etc/passwd";
  provision_reasoning_model(target, not_https, {plain}, options);
  EXPECT_NE(failure(not_https).find("is not an https address"), std::string::npos) << failure(not_https);
}

TEST(CurlArguments, InOrder) {
  ReasoningModelSource source{"primary (host)", "primary", "https://host/m.gguf", std::string(64, 'a'), 1234};
  // "=https" allows that protocol alone, for the first address and for redirects. "--continue-at
  // -" makes curl take the resume position from the size of the output file, the expected size
  // 1234 becomes the cap, and "--url" marks the address as a value. The default options set no CA
  // file, so no argument for one appears.
  EXPECT_EQ(curl_arguments(source, "/m/m.gguf.primary.download", {}),
            (std::vector<std::string>{"--fail", "--silent", "--show-error", "--location", "--proto", "=https",
                                      "--proto-redir", "=https", "--max-redirs", "3", "--continue-at", "-", "--retry",
                                      "3", "--retry-delay", "5", "--max-filesize", "1234", "--max-time", "3600",
                                      "--output", "/m/m.gguf.primary.download", "--url", "https://host/m.gguf"}));
}

}  // namespace
}  // namespace tq::reasoning
