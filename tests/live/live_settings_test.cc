// Where the Live settings come from: the environment, live.json in the
// account folder, or a signed-in account; the endpoint and token checks;
// and live.json kept owner-only.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include "base/atomic_file.h"
#include "common/temp_dir.h"
#include "live/live_settings.h"

namespace tq::live {
namespace {

// Sets or clears the Live variables for one test and restores them after.
class LiveEnvironment {
 public:
  // Each value is saved before it is unset, so a variable from the developer's shell can't reach
  // LiveConfig::load and decide a case. A variable that was absent is kept as nullopt, which stays
  // distinct from one that was set to an empty string.
  LiveEnvironment() {
    for (const char* name : kNames) {
      const char* value = ::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
      ::unsetenv(name);
    }
  }
  // The restore sits in the destructor because a failed ASSERT returns early from the test body. A
  // variable that a test added but that was absent before is removed again rather than left empty.
  ~LiveEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name, value->c_str(), 1);
      else ::unsetenv(name);
    }
  }
  // Only names listed in kNames are put back by the destructor; a test that sets another variable
  // here would leak it into later tests of the same process.
  void set(const char* name, const char* value) { ::setenv(name, value, 1); }

 private:
  // The names are string literals, so saved_ can keep the bare pointers for the whole life of the
  // object.
  static constexpr const char* kNames[] = {"TAVELQUORN_LIVE_URL", "TAVELQUORN_LIVE_TOKEN",
                                           "TAVELQUORN_LIVE_USE_ACCOUNT"};
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

// Built from the library's own constant, so the cases keep holding when the built-in endpoint
// changes.
const std::string kDefault(kLiveDefaultEndpoint);

struct FileCase {
  const char* name;
  std::optional<std::string> live_json;     // none: no file
  std::optional<std::string> account_json;  // none: no file
  // none: load gives no settings, which means Live is off
  std::optional<LiveConfig> expected;
};

// Runs load on a fresh folder for each row with the Live variables cleared, so the two files alone
// decide. The expected values read as endpoint, token, and whether the account is used.
TEST(LiveSettings, FromLiveJsonOrTheAccount) {
  // A non-empty account_id is enough to count as signed in here; the row with an empty one turns
  // Live off.
  const char* kSignedIn = R"({"account_id":"acc-1"})";
  const FileCase cases[] = {
      {"only enabled: the built-in endpoint through the account", R"({"enabled": true})", std::nullopt,
       LiveConfig{kDefault, "", true}},
      {"enabled false wins over a signed-in account", R"({"enabled": false})", kSignedIn, std::nullopt},
      {"a file that is not JSON gives off, signed in or not", "{enabled", kSignedIn, std::nullopt},
      {"a key given twice gives off", R"({"token":"a","token":"b"})", std::nullopt, std::nullopt},
      {"no file, signed in: the built-in endpoint", std::nullopt, kSignedIn, LiveConfig{kDefault, "", true}},
      {"no file, empty account id: off", std::nullopt, R"({"account_id":""})", std::nullopt},
      {"no file, account.json not JSON: off", std::nullopt, "{", std::nullopt},
      {"endpoint and token trimmed", R"({"endpoint":" https://live.example.com// ","token":" t1 "})", std::nullopt,
       LiveConfig{"https://live.example.com", "t1", false}},
      {"a blank token means the account", R"({"endpoint":"https://live.example.com","token":"  "})", std::nullopt,
       LiveConfig{"https://live.example.com", "", true}},
      {"plain http to this computer", R"({"endpoint":"http://127.0.0.1:8080/","token":"t"})", std::nullopt,
       LiveConfig{"http://127.0.0.1:8080", "t", false}},
      {"plain http elsewhere is off", R"({"endpoint":"http://live.example.com","token":"t"})", std::nullopt,
       std::nullopt},
      {"a host that only begins with localhost is off", R"({"endpoint":"http://localhost.example.com","token":"t"})",
       std::nullopt, std::nullopt},
      {"user information that hides another host is off",
       R"({"endpoint":"http://localhost:80@elsewhere.example/","token":"t"})", std::nullopt, std::nullopt},
      {"use_account with a token keeps the token", R"({"token":"t","use_account":true})", std::nullopt,
       LiveConfig{kDefault, "t", true}},
  };
  // Must exist before the first load, since load prefers the environment to the files.
  LiveEnvironment environment;
  for (const FileCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder per row keeps a file written for one case from being found by the next, which
    // matters for the "no file" rows.
    tq::testing::TempDir dir;
    if (c.live_json) {
      ASSERT_TRUE(base::write_file_atomic(dir / "live.json", *c.live_json, {0600}).ok());
    }
    if (c.account_json) {
      ASSERT_TRUE(base::write_file_atomic(dir / "account.json", *c.account_json).ok());
    }
    // EXPECT rather than ASSERT, so one wrong row doesn't hide the results of those after it.
    EXPECT_EQ(LiveConfig::load(dir.path()), c.expected);
  }
}

// The steps build on one another: each adds or changes one variable and loads again from the same
// folder. The file holds a token that would turn Live on by itself, so a fall back to it would
// show up as a result with "from-file".
TEST(LiveSettings, TheEnvironmentComesFirst) {
  tq::testing::TempDir dir;
  ASSERT_TRUE(base::write_file_atomic(dir / "live.json", R"({"token":"from-file"})", {0600}).ok());
  LiveEnvironment environment;
  environment.set("TAVELQUORN_LIVE_URL", "https://env.example.com/");
  // No token and no account flag: off, and live.json is not looked at.
  EXPECT_EQ(LiveConfig::load(dir.path()), std::nullopt);
  environment.set("TAVELQUORN_LIVE_USE_ACCOUNT", "true");  // only "1" counts
  EXPECT_EQ(LiveConfig::load(dir.path()), std::nullopt);
  environment.set("TAVELQUORN_LIVE_USE_ACCOUNT", "1");
  EXPECT_EQ(LiveConfig::load(dir.path()), (LiveConfig{"https://env.example.com", "", true}));
  environment.set("TAVELQUORN_LIVE_TOKEN", " env-token ");
  // The token loses its blanks, and the account flag set above stays true beside it.
  EXPECT_EQ(LiveConfig::load(dir.path()), (LiveConfig{"https://env.example.com", "env-token", true}));
}

// The one rule for which address the token may go to: https anywhere, plain
// http only to this computer by the names 127.0.0.1 and localhost, judged on
// the host a URL parser finds.
TEST(LiveSettings, EndpointRule) {
  // `on` tells whether validate returns settings for the address; what those settings hold is not
  // checked here.
  struct Case {
    const char* url;
    bool on;
  };
  const Case cases[] = {
      {"https://live.example.com", true},
      {"https://live.example.com:8443/base", true},
      {"http://localhost", true},
      {"http://localhost:8080/mcp", true},
      {"http://127.0.0.1:3000", true},
      {"http://[::1]:3000", false},
      {"http://127.0.0.2:3000", false},
      {"http://localhost@elsewhere.example", false},
      {"http://localhost.evil.example", false},
      {"http://127.0.0.1.evil.example", false},
      {"http://127.0.0.1@evil.example", false},
      {"http://example.com", false},
      {"ftp://localhost", false},
      {"localhost", false},
  };
  // The token stays "t" and the account flag false, so the address is the one thing that differs
  // between rows.
  for (const Case& c : cases) EXPECT_EQ(LiveConfig::validate(c.url, "t", false).has_value(), c.on) << c.url;
}

// load both returns the settings and tightens the file: a mode that is too open is repaired, not a
// reason to turn Live off.
TEST(LiveSettings, ALiveJsonOthersCouldReadBecomesOwnerOnly) {
  tq::testing::TempDir dir;
  ASSERT_TRUE(base::write_file_atomic(dir / "live.json", R"({"token":"t"})", {0644}).ok());
  ::chmod((dir / "live.json").c_str(), 0644);
  LiveEnvironment environment;
  EXPECT_EQ(LiveConfig::load(dir.path()), (LiveConfig{kDefault, "t", false}));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "live.json").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tq::live
