// Opening pages and folders for the account pages, with a recording
// xdg-open stand-in first on PATH: the arguments it got are written one a
// line, so a test sees exactly what the launcher was handed and whether it
// ran at all.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "account_pages/browser_open.h"
#include "common/scoped_env.h"
#include "common/temp_dir.h"

namespace tq::account_pages {
namespace {

namespace fs = std::filesystem;

class BrowserOpenTest : public ::testing::Test {
 protected:
  BrowserOpenTest() {
    fs::create_directories(bin());
    std::ofstream script(bin() / "xdg-open");
    script << "#!/bin/sh\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\"; done >> \"$TQ_RECORD\"\n";
    script.close();
    ::chmod((bin() / "xdg-open").c_str(), 0755);
  }
  fs::path bin() const { return root_.path() / "bin"; }
  fs::path record() const { return root_.path() / "record"; }
  // The arguments the launcher got, one a line; empty when it never ran.
  std::string recorded() const {
    std::ifstream in(record());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  tq::testing::TempDir root_{"tq-browser"};
  tq::testing::ScopedEnv path_{"PATH", bin().string() + ":/usr/bin:/bin"};
  tq::testing::ScopedEnv record_env_{"TQ_RECORD", record().string()};
};

TEST_F(BrowserOpenTest, AnHttpsPageIsHandedOverAsOneArgument) {
  // Shell syntax in the address stays text: no shell sees it.
  const std::string url = "https://example.com/sign-in?start=a;touch${IFS}pwned&x=$(id)|`id`";
  EXPECT_TRUE(open_in_browser(url));
  EXPECT_EQ(recorded(), url + "\n");
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));

  EXPECT_TRUE(open_browser_or_show("https://accounts.example.org/").ok());
  EXPECT_EQ(recorded(), url + "\nhttps://accounts.example.org/\n");
}

TEST_F(BrowserOpenTest, OtherAddressesNeverReachTheLauncher) {
  for (const std::string url : {"http://example.com/", "HTTPS://example.com/", "Https://example.com/", "https://",
                                "https:///path", "https://?q", "file:///etc/passwd", "-https://example.com",
                                "https://example.com/a b", "https://example.com/\nsecond", "javascript:alert(1)",
                                "https://exa\x7fmple.com/", " https://example.com/"}) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(is_openable_page(url));
    EXPECT_FALSE(open_in_browser(url));
    auto shown = open_browser_or_show(url);
    ASSERT_FALSE(shown.ok());
    EXPECT_EQ(shown.error(), "Couldn't open your browser. The page is " + url);
  }
  EXPECT_EQ(recorded(), "");
}

TEST_F(BrowserOpenTest, NoAddressAndNoLauncher) {
  auto none = open_browser_or_show(std::nullopt);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), "The server sent no page to open.");

  tq::testing::ScopedEnv no_launcher("PATH", (root_.path() / "empty").string());
  EXPECT_FALSE(open_in_browser("https://example.com/"));
  auto shown = open_browser_or_show("https://example.com/");
  ASSERT_FALSE(shown.ok());
  EXPECT_EQ(shown.error(), "Couldn't open your browser. The page is https://example.com/");
  EXPECT_EQ(recorded(), "");
}

TEST_F(BrowserOpenTest, AFolderIsShownByItsAbsolutePath) {
  const fs::path folder = root_.path() / "-Recovery";
  fs::create_directories(folder);
  show_in_explorer(folder);
  EXPECT_EQ(recorded(), folder.string() + "\n");

  // A relative name that looks like an option is made absolute first.
  const fs::path before = fs::current_path();
  fs::current_path(root_.path());
  show_in_explorer("-Recovery");
  fs::current_path(before);
  EXPECT_EQ(recorded(), folder.string() + "\n" + folder.string() + "\n");
}

}  // namespace
}  // namespace tq::account_pages
