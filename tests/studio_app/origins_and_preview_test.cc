// The studio's address rules and the preview protocol's answers from real
// project folders: decoding, containment, links, the 25 MiB cap and the one
// 404 for every failure.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/temp_dir.h"
#include "studio_app/page_messages.h"
#include "studio_app/studio_protocols.h"
#include "studio_app/web_origins.h"
#include "studio_fixture.h"

namespace tq::studio_app {
namespace {

using testing::write_text;

// The rule works on the address as written: https in small letters, then one of the two product
// domains or a name below it, with a port, path, query or fragment allowed after it.
TEST(LinkRules, OnlyHttpsAddressesOnTheProductDomains) {
  // The domain has to match at a dot and at the end of the host: eviltavelquorn.com merely ends in
  // the same letters, and tavelquorn.com.evil.net merely starts with them. A user name before the
  // host, a blank (the no-break space U+00A0 too) or a backslash also rules an address out.
  // Capitals in the scheme or host are refused, although a browser would treat them as equal.
  const std::pair<const char*, bool> cases[] = {
      {"https://tavelquorn.com", true},
      {"https://app.tavelquorn.com:8443/path?x#y", true},
      {"https://my-site.tavelquorn.site/", true},
      {"http://app.tavelquorn.com/", false},
      {"https://user@app.tavelquorn.com/", false},
      {"https://app.tavelquorn.com/a b", false},
      {"https://app.tavelquorn.com/a\u00a0b", false},
      {"https://app.tavelquorn.com/\\x", false},
      {"https://eviltavelquorn.com/", false},
      {"https://tavelquorn.com.evil.net/", false},
      {"https://TavelQuorn.com/", false},
      {"HTTPS://tavelquorn.com/", false},
  };
  for (const auto& [url, allowed] : cases) EXPECT_EQ(is_allowed_link(url), allowed) << url;
}

// Covers which addresses belong to the studio's own view and to the preview, where the preview may
// navigate, and what becomes of a new window it asks for.
TEST(LinkRules, OriginsOfTheTwoViews) {
  EXPECT_TRUE(is_studio_origin("tqstudio://localhost"));
  EXPECT_TRUE(is_studio_origin("tqstudio://localhost/index.html"));
  // A plain prefix test would let this one through: the text after "localhost" has to begin a path
  // or be absent.
  EXPECT_FALSE(is_studio_origin("tqstudio://localhost.evil/"));
  EXPECT_FALSE(is_studio_origin("tqpreview://menu.localhost/"));
  EXPECT_TRUE(is_preview_origin_url("tqpreview://menu.localhost//", "menu"));
  EXPECT_TRUE(is_preview_origin_url("tqpreview://menu.localhost/about/", "menu"));
  EXPECT_FALSE(is_preview_origin_url("tqpreview://menu.localhostx/", "menu"));
  // The host must name the project that is open, so one project's preview address does not count
  // as another's.
  EXPECT_FALSE(is_preview_origin_url("tqpreview://other.localhost/", "menu"));
  // Without an open project, blank and data: pages may still load, but no preview address may,
  // since there is no slug for it to match.
  EXPECT_TRUE(preview_may_navigate("about:blank", std::nullopt));
  EXPECT_TRUE(preview_may_navigate("data:text/html,x", std::nullopt));
  EXPECT_FALSE(preview_may_navigate("tqpreview://menu.localhost/", std::nullopt));
  EXPECT_TRUE(preview_may_navigate("tqpreview://menu.localhost/a.html", std::string("menu")));
  EXPECT_FALSE(preview_may_navigate("https://example.com/", std::string("menu")));
  // A new window never opens inside the app. An https link goes to the browser, and here any host
  // will do, unlike the product-domain rule for links from the page.
  EXPECT_EQ(preview_new_window("https://example.com/"), NewWindow::kOpenInBrowser);
  // The preview itself may navigate to a data: page, as checked above, but such a page may not be
  // handed on as a new window.
  EXPECT_EQ(preview_new_window("data:text/html,<script>x</script>"), NewWindow::kRefuse);
  EXPECT_EQ(preview_new_window("http://example.com/"), NewWindow::kRefuse);
}

// The host is put in small letters, a leading "tqpreview." is dropped, and what stands before
// ".localhost" must be one valid slug.
TEST(LinkRules, PreviewHostsNameOneValidSlug) {
  // Dropping the prefix must leave a name behind, so "tqpreview.localhost" gives none. "a.b" is
  // two labels, "-menu" and "a_b" break the slug rules, and "con" is a device name reserved on
  // Windows. A null slug in a row means that no slug may come back.
  const std::pair<const char*, const char*> cases[] = {
      {"menu.localhost", "menu"},      {"MENU.LocalHost", "menu"},   {"tqpreview.menu.localhost", "menu"},
      {"localhost", nullptr},          {".localhost", nullptr},      {"tqpreview.localhost", nullptr},
      {"-menu.localhost", nullptr},    {"con.localhost", nullptr},   {"a_b.localhost", nullptr},
      {"menu.localhost.net", nullptr}, {"a.b.localhost", nullptr},
  };
  for (const auto& [host, slug] : cases) {
    const auto got = preview_slug_from_host(host);
    // The null has to be tested before a std::string is made from it, as building one from a null
    // pointer is undefined.
    if (slug) {
      EXPECT_EQ(got, std::optional<std::string>(slug)) << host;
    } else {
      EXPECT_FALSE(got.has_value()) << host;
    }
  }
}

// The text sent to the page must stay valid JSON whatever bytes a string holds. Older JavaScript
// engines also take U+2028 and U+2029 as line ends inside a string literal.
TEST(PageText, OnlyValidJsonWithSeparatorsAndControlsEscaped) {
  // The bytes c2 85 are the control character U+0085 in UTF-8. The lone ff at the end is not valid
  // UTF-8 at all.
  const Json value = {{"kind", "event"}, {"text", std::string("a\u2028b\u2029c\x7f\xc2\x85\x01</script>") + "\xff"}};
  const std::string text = page_json_text(value);
  EXPECT_EQ(text, R"({"kind":"event","text":"a\u2028b\u2029c\u007f\u0085\u0001</script>)" "\xef\xbf\xbd" R"("})");
  // Escaping loses nothing: parsing gives back the same text, apart from the bad byte, which stays
  // replaced.
  EXPECT_EQ(Json::parse(text)["text"], std::string("a\u2028b\u2029c\x7f\xc2\x85\x01</script>\xef\xbf\xbd"));
}

// Builds a sites folder with one project, "menu", holding files that should be served and several
// ways to reach files that should not.
class PreviewFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(root.path() / "menu/index.html", "<h1>menu</h1>");
    write_text(root.path() / "menu/about/index.html", "about");
    write_text(root.path() / "menu/a b.txt", "blank");
    write_text(root.path() / "menu/data.qqq", "odd");
    write_text(root.path() / "menu/.tavelquorn/project.json", "{}");
    write_text(root.path() / "menu/.well-known/x.txt", "known");
    // Lies beside the project, inside the sites folder, so a path that climbs one level out of
    // "menu" would find it.
    write_text(root.path() / "secret.txt", "outside");
    std::filesystem::create_symlink(root.path() / "secret.txt", root.path() / "menu/out.txt");
    // A relative link target is resolved from the folder the link is in, so this one leads to
    // menu/index.html and stays inside the project.
    std::filesystem::create_symlink("index.html", root.path() / "menu/in.html");
    write_text(root.path() / "menu/.tavelquorn/transcript.json", "[\"the saved conversation\"]");
    std::filesystem::create_symlink(".tavelquorn/transcript.json", root.path() / "menu/talk.json");
    std::filesystem::create_directory_symlink(".tavelquorn", root.path() / "menu/own");
    std::filesystem::create_directory_symlink("about", root.path() / "menu/about-too");
    // A hard link is an ordinary file to every check for symbolic links. What gives it away is
    // that the file has a second name. The transcript has to be written before this line, as a
    // hard link needs an existing file.
    std::filesystem::create_hard_link(root.path() / "menu/.tavelquorn/transcript.json", root.path() / "menu/hard.json");
  }
  // The root handed over is the sites folder, not the project: the host part of the address picks
  // the project.
  AssetResponse get(const std::string& uri) { return serve_preview_request(root.path(), uri); }
  tq::testing::TempDir root{"tq-preview"};
};

TEST_F(PreviewFiles, ServesTheProjectAndNothingElse) {
  struct Case {
    const char* uri;
    int status;
    const char* type;
    const char* body;
  };
  // Paths are judged after decoding: %2e%2e and ..%2F both become a climb out of the folder,
  // %2ETavelQuorn is the project's own folder in spite of its capitals, %5C is a backslash and %ff
  // is not valid UTF-8. Query and fragment are ignored, and a path ending in a slash gets its
  // index.html, while "/about" without one is not found. Dot folders as such are not refused:
  // .well-known is served.
  const Case cases[] = {
      {"tqpreview://menu.localhost/", 200, "text/html; charset=utf-8", "<h1>menu</h1>"},
      {"tqpreview://menu.localhost", 200, "text/html; charset=utf-8", "<h1>menu</h1>"},
      {"tqpreview://MENU.localhost/about/?q=1#top", 200, "text/html; charset=utf-8", "about"},
      {"tqpreview://menu.localhost/a%20b.txt", 200, "text/plain; charset=utf-8", "blank"},
      {"tqpreview://menu.localhost/data.qqq", 200, "application/octet-stream", "odd"},
      {"tqpreview://menu.localhost/.well-known/x.txt", 200, "text/plain; charset=utf-8", "known"},
      // No link is served, even one that stays inside: it could as well lead
      // into the project's own folder.
      {"tqpreview://menu.localhost/in.html", 404, "text/plain", "not found"},
      {"tqpreview://menu.localhost/talk.json", 404, "text/plain", "not found"},
      {"tqpreview://menu.localhost/own/transcript.json", 404, "text/plain", "not found"},
      {"tqpreview://menu.localhost/about-too/index.html", 404, "text/plain", "not found"},
      // Nor a file with a second name, which may be a file of the project's
      // own folder.
      {"tqpreview://menu.localhost/hard.json", 404, "text/plain", "not found"},
      {"tqpreview://menu.localhost/%2e%2e/secret.txt", 404, "text/plain", "not found"},
      {"tqpreview://menu.localhost/..%2Fsecret.txt", 404, "text/plain", "not found"},
      {"tqpreview://menu.localhost/.tavelquorn/project.json", 404, "text/plain", "not found"},
      {"tqpreview://menu.localhost/%2ETavelQuorn/project.json", 404, "text/plain", "not found"},
      {"tqpreview://menu.localhost/about%5Cindex.html", 404, "text/plain", "not found"},
      {"tqpreview://menu.localhost/out.txt", 404, "text/plain", "not found"},
      {"tqpreview://menu.localhost/%ff.html", 404, "text/plain", "not found"},
      {"tqpreview://menu.localhost/missing.html", 404, "text/plain", "not found"},
      {"tqpreview://menu.localhost/about", 404, "text/plain", "not found"},
      {"tqpreview://localhost/index.html", 404, "text/plain", "not found"},
      {"tqpreview://con.localhost/", 404, "text/plain", "not found"},
      {"tqpreview:///index.html", 404, "text/plain", "not found"},
  };
  // Status, type and body are all compared, so each refusal has to look just like a missing file
  // and tells the preview nothing about why.
  for (const Case& c : cases) {
    const AssetResponse answer = get(c.uri);
    EXPECT_EQ(answer.status, c.status) << c.uri;
    EXPECT_EQ(answer.content_type, c.type) << c.uri;
    EXPECT_EQ(answer.body, c.body) << c.uri;
  }
}

TEST_F(PreviewFiles, AFileOfExactlyTwentyFiveMebibytesIsServedAndOneByteMoreIsNot) {
  {
    // Each stream is a temporary that closes at the end of its statement, so the file is complete
    // before it is asked for.
    std::ofstream(root.path() / "menu/big.bin", std::ios::binary) << std::string(kPreviewFileCap, 'b');
    std::ofstream(root.path() / "menu/bigger.bin", std::ios::binary) << std::string(kPreviewFileCap + 1, 'b');
  }
  // The cap itself still counts as allowed. Comparing the body's size shows that the file comes
  // whole and is not cut.
  EXPECT_EQ(get("tqpreview://menu.localhost/big.bin").body.size(), kPreviewFileCap);
  // A file over the cap is refused outright and not shortened, with the same 404 as the other
  // failures.
  EXPECT_EQ(get("tqpreview://menu.localhost/bigger.bin").status, 404);
}

// The page's files are found by exact path after the query is dropped: "/" gives the page, but a
// capital letter or a trailing slash leads to a 404.
TEST(StudioAssets, ThePageByExactPath) {
  EXPECT_EQ(serve_studio_asset("tqstudio://localhost/index.html?x=1").status, 200);
  EXPECT_EQ(serve_studio_asset("tqstudio://localhost/").content_type, "text/html; charset=utf-8");
  EXPECT_EQ(serve_studio_asset("tqstudio://localhost/studio.js").content_type, "text/javascript; charset=utf-8");
  EXPECT_EQ(serve_studio_asset("tqstudio://localhost/studio.css").content_type, "text/css; charset=utf-8");
  EXPECT_EQ(serve_studio_asset("tqstudio://localhost/Index.html").status, 404);
  EXPECT_EQ(serve_studio_asset("tqstudio://localhost/studio.js/").body, "not found");
  // The page carries its content security policy in its own body. It rules out inline scripts and
  // network connections from the page, so code added to the page has to live in studio.js and
  // cannot fetch anything itself. The match is on the exact text, so a change to the policy has to
  // be made here as well.
  EXPECT_NE(serve_studio_asset("tqstudio://localhost/").body.find(
                "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'none'; "
                "base-uri 'none'; form-action 'none'"),
            std::string::npos);
}

}  // namespace
}  // namespace tq::studio_app
