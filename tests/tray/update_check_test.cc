// The update check against a loopback HTTPS stand-in with a certificate
// made for the test and trusted as the transport's certificate authority:
// a newer release found, the same release, redirects (never followed, to
// https or not), an oversize manifest, a missing one, manifests that read
// two ways, and addresses that are never fetched.
#include "tray_fixture.h"

#include "common/scoped_env.h"
#include "platform/child_process.h"
#include "tray/update_check.h"

namespace tq::tray::testing {
namespace {

class UpdateServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new tq::testing::TempDir("tq-tray-update");
    const fs::path dir = dir_->path();
    platform::SpawnOptions openssl;
    openssl.program = "/usr/bin/openssl";
    openssl.args = {"req",     "-x509", "-newkey", "ec",      "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                    "-keyout", (dir / "key.pem").string(),   "-out",     (dir / "cert.pem").string(),
                    "-days",   "2",     "-subj",   "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"};
    openssl.stdout_redirect = platform::StdioRedirect::null();
    openssl.stderr_redirect = platform::StdioRedirect::null();
    auto made = platform::spawn_process(openssl);
    ASSERT_TRUE(made.ok());
    ASSERT_TRUE(made->wait().value().success()) << "openssl could not make a certificate";
    platform::SpawnOptions python;
    python.program = "/usr/bin/python3";
    python.args = {std::string(TQ_TRAY_TEST_DIR) + "/update_server.py", (dir / "cert.pem").string(),
                   (dir / "key.pem").string(), (dir / "port").string()};
    python.stdout_redirect = platform::StdioRedirect::null();
    auto started = platform::spawn_process(python);
    ASSERT_TRUE(started.ok());
    server_ = new platform::ChildProcess(std::move(started).value());
    for (int i = 0; i < 500 && !fs::exists(dir / "port"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(dir / "port")) << "the HTTPS stand-in did not start";
    base_ = new std::string("https://127.0.0.1:" + tq::testing::file_text(dir / "port"));
  }
  static void TearDownTestSuite() {
    if (server_) (void)server_->terminate(std::chrono::milliseconds(2000));
    delete server_;
    delete dir_;
    delete base_;
    server_ = nullptr;
  }
  std::optional<UpdateInfo> check(const std::string& address) {
    http::TransportSettings transport;
    transport.ca_file = dir_->path() / "cert.pem";
    return fetch_update_manifest(address, transport);
  }
  static inline tq::testing::TempDir* dir_ = nullptr;
  static inline platform::ChildProcess* server_ = nullptr;
  static inline std::string* base_ = nullptr;
};

TEST_F(UpdateServer, ANewerReleaseIsFoundAndEverythingElseIsNothing) {
  ASSERT_NE(base_, nullptr);
  EXPECT_EQ(check(*base_ + "/manifest.json"), (UpdateInfo{"v2.3.0", "https://example.test/download"}));
  EXPECT_FALSE(check(*base_ + "/same.json"));
  // A redirect is an answer of its own, not a manifest, wherever it points.
  EXPECT_FALSE(check(*base_ + "/to-https"));
  EXPECT_FALSE(check(*base_ + "/to-http"));
  EXPECT_FALSE(check(*base_ + "/big.json"));
  EXPECT_FALSE(check(*base_ + "/missing"));
  // Manifests that one reader could take as the newer release and another
  // as something else are no manifest.
  EXPECT_FALSE(check(*base_ + "/twice.json"));
  EXPECT_FALSE(check(*base_ + "/trailing.json"));
  EXPECT_FALSE(check("http://127.0.0.1:1/manifest.json"));
  // Without the test's certificate authority the certificate is refused:
  // verification stays on.
  EXPECT_FALSE(fetch_update_manifest(*base_ + "/manifest.json", {}));
  tq::testing::ScopedEnv none("TAVELQUORN_UPDATE_MANIFEST_URL", std::nullopt);
  EXPECT_FALSE(fetch_update_manifest());
}

}  // namespace
}  // namespace tq::tray::testing
