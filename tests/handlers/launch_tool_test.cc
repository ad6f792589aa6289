// The launch tool against the loopback Live stand-in: files sent in the
// call or gathered from a folder under home go out as one JSON request,
// the launched site is remembered in the store, and a refusal (of the
// service, of a folder over the relay, of a folder outside home) leaves
// the store as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/text.h"
#include "engine/store_test_peer.h"
#include "handlers/live/launch_tool.h"
#include "handlers/memory/expand_tool.h"
#include "live_site_fixture.h"
#include "private_file_cases.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::handlers::testing {
namespace {

const char* kOutcome =
    R"({"first_launch":true,"project_id":"p1","name":"Harbor","slug":"harbor","url":"https://harbor.tavelquorn.site",)"
    R"("version":1,"files":2,"total_bytes":30,"status":"live","summary":"Harbor is live."})";

class LaunchTool : public LiveSiteFixture {
 protected:
  // The refusal of a launch the service would take, or none when it went
  // out; a refused launch sent nothing.
  std::optional<mcp::RpcError> refusal_of(const catalogue::LaunchParams& params) {
    stub_->clear_requests();
    stub_->plan({{"POST /v1/launch", {{"status", 200}, {"body", kOutcome}}}});
    CallContext context = call();
    auto launched = launch(params, context);
    if (launched.ok()) return std::nullopt;
    EXPECT_TRUE(stub_->requests().empty());
    EXPECT_EQ(code_of(launched.error()), "invalid_params");
    return launched.error();
  }
};

catalogue::LaunchParams inline_launch() {
  catalogue::LaunchParams params;
  params.name = "Harbor";
  params.files = std::vector<catalogue::LaunchFileParam>{{"index.html", "<h1>Harbor</h1>", std::nullopt},
                                                        {"logo.png", "iVBORw0KGgo=", "base64"}};
  return params;
}

TEST_F(LaunchTool, LaunchesAndRemembersTheSite) {
  fs::create_directories(home_ / "site" / "css");
  ASSERT_TRUE(base::write_file_atomic(home_ / "site" / "index.html", "<h1>Harbor</h1>").ok());
  ASSERT_TRUE(base::write_file_atomic(home_ / "site" / "css" / "a.css", "h1{}").ok());
  ASSERT_TRUE(base::write_file_atomic(home_ / "site" / ".env", "KEY=1").ok());
  catalogue::LaunchParams from_folder;
  from_folder.name = "Harbor";
  from_folder.folder = " " + (home_ / "site").string() + " ";
  from_folder.preview = true;

  struct Case {
    const char* name;
    catalogue::LaunchParams params;
    std::string body;
    std::vector<std::string> skipped;
  } cases[] = {
      {"files sent in the call", inline_launch(),
       R"({"name":"Harbor","source":"inline","files":[{"path":"index.html","content":"<h1>Harbor</h1>",)"
       R"("encoding":"utf8"},{"path":"logo.png","content":"iVBORw0KGgo=","encoding":"base64"}],"publish":true})",
       {}},
      {"a folder under home, as a preview", from_folder,
       R"({"name":"Harbor","source":"folder","files":[{"path":"css/a.css","content":"h1{}","encoding":"utf8"},)"
       R"({"path":"index.html","content":"<h1>Harbor</h1>","encoding":"utf8"}],"publish":false})",
       {".env"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_->clear_requests();
    stub_->plan({{"POST /v1/launch", {{"status", 200}, {"body", kOutcome}}}});
    CallContext context = call();
    auto launched = launch(c.params, context);
    ASSERT_TRUE(launched.ok()) << launched.error().message;
    EXPECT_EQ(launched->url, "https://harbor.tavelquorn.site");
    EXPECT_EQ(launched->version, 1u);
    EXPECT_EQ(launched->summary, "Harbor is live.");
    EXPECT_EQ(launched->skipped, c.skipped);
    const auto sent = stub_->requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, c.body);
    expect_token_only_on_api_requests();

    ASSERT_TRUE(launched->record_key.has_value());
    CallContext reading = call();
    catalogue::ExpandParams expand_params;
    expand_params.key = *launched->record_key;
    auto record = expand(expand_params, reading);
    ASSERT_TRUE(record.ok()) << record.error().message;
    EXPECT_TRUE(record->found);
    EXPECT_NE(record->text.find("https://harbor.tavelquorn.site"), std::string::npos) << record->text;
    EXPECT_NE(std::find(record->tags.begin(), record->tags.end(), "tavelquorn-live"), record->tags.end());
  }
}

TEST_F(LaunchTool, RefusalsLeaveTheStoreAlone) {
  ASSERT_TRUE(base::write_file_atomic(root_.path() / "index.html", "<h1>elsewhere</h1>").ok());
  catalogue::LaunchParams outside;
  outside.name = "Harbor";
  outside.folder = root_.path().string();
  catalogue::LaunchParams both = inline_launch();
  both.folder = home_.string();

  const auto records_in_store = [this] { return engine::StoreTestPeer(*services_.store->blocking_lock()).key_index().size(); };
  const size_t records_before = records_in_store();

  struct Case {
    const char* name;
    catalogue::LaunchParams params;
    Json answer;  // null: no request may be made
    bool relayed;
    std::string code;
    std::string message_begins;
  } cases[] = {
      {"the service refuses with its own code", inline_launch(),
       json_literal(R"json({"status":402,"body":"{\"error\":{\"code\":\"plan_limit\",\"message\":\"Your plan allows 3 sites.\"}}"})json"),
       false, "live_plan_limit", "Your plan allows 3 sites."},
      {"the service fails without JSON", inline_launch(),
       json_literal(R"json({"status":504,"type":"text/html","body":"<html>timeout</html>"})json"), false, "live_error",
       "TavelQuorn Live answered with HTTP 504"},
      {"a redirect is no launch", inline_launch(),
       {{"status", 303}, {"location", "https://127.0.0.1:1/v1/launch"}, {"body", kOutcome}}, false, "live_error",
       "TavelQuorn Live answered with HTTP 303"},
      {"a success that is no launch outcome", inline_launch(), json_literal(R"json({"status":200,"body":"{\"ok\":true}"})json"), false,
       "live_unreachable", "could not reach TavelQuorn Live: unexpected answer: "},
      {"a folder outside home", outside, Json(nullptr), false, "invalid_params", "folder "},
      {"both a folder and files", both, Json(nullptr), false, "invalid_params", "pass either folder or files"},
      {"a folder over the relay", outside, Json(nullptr), true, "live_folder_not_relayed", "launch through the relay"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_->clear_requests();
    stub_->plan(c.answer.is_null() ? Json::object() : Json{{"POST /v1/launch", c.answer}});
    if (c.relayed) {
      make_remote();
    } else {
      make_local();
    }
    CallContext context = call();
    auto launched = launch(c.params, context);
    ASSERT_FALSE(launched.ok());
    EXPECT_EQ(code_of(launched.error()), c.code);
    EXPECT_EQ(launched.error().message.rfind(c.message_begins, 0), 0u) << launched.error().message;
    EXPECT_EQ(stub_->requests().size(), c.answer.is_null() ? 0u : 1u);
  }
  EXPECT_EQ(records_in_store(), records_before);
}

// The home folder (with the data and configuration folders elsewhere, so
// nothing of TavelQuorn's own lies below it) and a site folder holding a
// key, credentials or passwords are refused whole, naming what was found,
// and nothing is sent; an ordinary site goes out whole.
TEST_F(LaunchTool, NeverPublishesHomeOrAKey) {
  tq::testing::ScopedEnv data_env("XDG_DATA_HOME", (root_.path() / "data").string());
  tq::testing::ScopedEnv config_env("XDG_CONFIG_HOME", (root_.path() / "config").string());
  tq::testing::ScopedEnv dir_env("TAVELQUORN_DIR", std::nullopt);
  ASSERT_TRUE(base::write_file_atomic(home_ / "index.html", "<h1>me</h1>").ok());
  ASSERT_TRUE(base::write_file_atomic(home_ / "id_ed25519", "key").ok());
  const fs::path site = home_ / "Sites";
  struct Case {
    const char* name;
    fs::path folder;
    std::string file;     // written into the site when not empty
    std::string content;
    std::string message;  // a part of the refusal
  };
  std::vector<Case> cases = {
      {"the home folder", home_, "", "", "is or holds your home folder"},
      {"a folder above home", fs::canonical(root_.path()), "", "", "is or holds your home folder"},
      {"a key by its name", site / "a", "certs/server.PEM", "x", "certs/server.PEM named like a private key"},
      {"an ssh key", site / "b", "id_ed25519", "x", "id_ed25519 named like a private key"},
      {"a key by its text", site / "c", "notes.txt", "see\n  -----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAABG5vbmUAAAAEbm9uZQ\n",
       "notes.txt looks like a private key"},
      {"a key in a folder below", site / "d1", "Documents/server.pem", "x",
       "Documents/server.pem named like a private key"},
      {"a TLS key", site / "d2", "server.key", "x", "server.key named like a private key"},
      {"credentials by their name", site / "e", "credentials.json", R"({"type":"service_account"})",
       "credentials.json looks like it holds passwords or credentials"},
      {"a password list", site / "f", "Documents/passwords.txt", "bank hunter2\n",
       "Documents/passwords.txt looks like it holds passwords or credentials"},
      {"a config holding an API key", site / "g", "config.json",
       "{\n  \"title\": \"Harbor\",\n  \"api_key\": \"Qm2xV7pLr4TzW8nB3cYk\"\n}\n",
       "config.json looks like it holds passwords or credentials"},
      {"a vendor token in a data file", site / "h", "data/settings.yaml", "openai: sk-proj-" + std::string(40, 'a') + "\n",
       "data/settings.yaml looks like it holds passwords or credentials"},
  };
  // Every kind of private file, each in a site of its own, refused with the
  // whole sentence the person reads.
  const fs::path key_files = root_.path() / "key-files";
  fs::create_directories(key_files);
  ASSERT_TRUE(make_key_files(key_files));
  for (const PrivateFileCase& c : private_file_cases(key_files)) {
    cases.push_back({c.name, site / ("p" + std::to_string(cases.size())), c.file, c.content,
                     c.file + " " + c.reason +
                         ", which is never published, so nothing was sent. next: move it out of the folder, or "
                         "publish the site's own folder."});
  }
  // Above home only a connected folder could be a root at all.
  ASSERT_TRUE(base::write_file_atomic(store_dir_ / "connectors.json",
                                      R"({"connectors":[{"connector_id":"c1","root":")" +
                                          fs::canonical(root_.path()).string() + R"("}]})")
                  .ok());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.file.empty()) {
      fs::create_directories((c.folder / c.file).parent_path());
      ASSERT_TRUE(base::write_file_atomic(c.folder / "index.html", "<h1>site</h1>").ok());
      ASSERT_TRUE(base::write_file_atomic(c.folder / c.file, c.content).ok());
    }
    catalogue::LaunchParams params;
    params.name = "Harbor";
    params.folder = c.folder.string();
    const auto refused = refusal_of(params);
    if (!refused) {
      ADD_FAILURE() << "published";
      continue;
    }
    EXPECT_NE(refused->message.find(c.message), std::string::npos) << refused->message;
  }
  // A site without keys still goes out, whole: a login page and its code,
  // the browser keys the page needs, links with stand-ins for a password,
  // images, a README about passwords, notes in other encodings, public keys,
  // certificates, posts named for passwords and translations are the site's
  // own.
  const fs::path clean_site = site / "clean";
  std::vector<std::pair<std::string, std::string>> ordinary = {
      {"index.html",
       "<!-- Password policy: at least 12 characters, checked in app.js -->\n"
       "<form><label for=\"password\">Password:</label>\n<input type=\"password\" name=\"password\" "
       "id=\"password\">\n<a href=\"forgot-password.html\">Forgot your password?</a></form>\n"},
      {"menu.txt", "Caf\xE9 au lait \x80 3\nCr\xE8me br\xFBl\xE9" "e\n"},
      {"hours.txt", utf16le_with_mark("Opening hours\r\nReset your password in settings.\r\n")},
      {"forgot-password.html", "<p>We will email you a link.</p>\n"},
      {"style.css", "input[type=password] { border: 1px solid #ccc; }\n"},
      {"app.js",
       "const firebaseConfig = { apiKey: \"AIza" + std::string(35, 'x') +
           "\", authDomain: \"harbor.example\" };\n"
           "const password = document.getElementById(\"password\").value;\n"
           "const anonKey = \"eyJ" + std::string(20, 'a') + ".eyJ" + std::string(20, 'b') + "." + std::string(20, 'c') +
           "\";\nconst example = \"postgres://user:password@localhost/app\";\n"
           "const live = `postgres://${user}:${secret}@${host}/app`;\n"},
      {"images/logo.png", std::string("\x89PNG\r\n\x1a\n\0\0", 10)},
      {"README.md", "# Harbor\n\n## Password policy\n\nOur password policy: at least 12 characters.\n"},
  };
  for (const PublishedFileCase& c : published_file_cases(key_files)) ordinary.emplace_back(c.file, c.content);
  auto libraries = site_library_cases();
  if (libraries.ok()) {
    for (const PublishedFileCase& c : *libraries) ordinary.emplace_back(c.file, c.content);
  }
  fs::create_directories(root_.path() / "tables");
  auto tables = published_table_cases(root_.path() / "tables");
  if (tables.ok()) {
    for (const PublishedFileCase& c : *tables) ordinary.emplace_back(c.file, c.content);
  }
  for (const auto& [name, content] : ordinary) {
    fs::create_directories((clean_site / name).parent_path());
    ASSERT_TRUE(base::write_file_atomic(clean_site / name, content).ok());
  }
  // Hidden files the walk leaves out, whatever they hold.
  std::vector<std::string> left_out;
  for (const PublishedFileCase& c : left_out_file_cases()) {
    fs::create_directories((clean_site / c.file).parent_path());
    ASSERT_TRUE(base::write_file_atomic(clean_site / c.file, c.content).ok());
    left_out.push_back(c.file.substr(0, c.file.find('/')));
  }
  std::sort(left_out.begin(), left_out.end());
  stub_->clear_requests();
  stub_->plan({{"POST /v1/launch", {{"status", 200}, {"body", kOutcome}}}});
  catalogue::LaunchParams clean;
  clean.name = "Harbor";
  clean.folder = clean_site.string();
  CallContext context = call();
  auto launched = launch(clean, context);
  ASSERT_TRUE(launched.ok()) << launched.error().message;
  EXPECT_EQ(launched->skipped, left_out);
  const auto sent = stub_->requests();
  ASSERT_EQ(sent.size(), 1u);
  for (const auto& [name, content] : ordinary)
    EXPECT_NE(sent[0].body.find("\"path\":\"" + name + "\""), std::string::npos) << name;
  // Each library's built folders as npm ships them, in a site of its own.
  auto library_folders = library_folder_cases();
  if (library_folders.ok()) {
    for (size_t i = 0; i < library_folders->size(); ++i) {
      const SiteLibrary& library = (*library_folders)[i];
      SCOPED_TRACE(library.package);
      const fs::path library_site = site / ("library-" + std::to_string(i));
      fs::create_directories(library_site);
      ASSERT_TRUE(base::write_file_atomic(library_site / "index.html", "<h1>site</h1>").ok());
      for (const PublishedFileCase& c : library.files) {
        fs::create_directories((library_site / c.file).parent_path());
        ASSERT_TRUE(base::write_file_atomic(library_site / c.file, c.content).ok());
      }
      stub_->clear_requests();
      stub_->plan({{"POST /v1/launch", {{"status", 200}, {"body", kOutcome}}}});
      catalogue::LaunchParams params;
      params.name = "Harbor";
      params.folder = library_site.string();
      CallContext library_context = call();
      auto library_launch = launch(params, library_context);
      ASSERT_TRUE(library_launch.ok()) << library_launch.error().message;
      const auto library_sent = stub_->requests();
      ASSERT_EQ(library_sent.size(), 1u);
      EXPECT_EQ(Json::parse(library_sent[0].body)["files"].size(), library.files.size() + 1);
    }
  }
  if (!libraries.ok()) GTEST_SKIP() << "without the site libraries' files: " << libraries.error();
  if (!tables.ok()) GTEST_SKIP() << "without the real tables: " << tables.error();
  if (!library_folders.ok()) GTEST_SKIP() << "without the libraries' folders: " << library_folders.error();
}

// Files passed in the call, the only form the relay allows, are judged as
// the same files in a folder are, here and over the relay: every private
// file is refused naming it, with nothing sent, in every form base64 takes
// in a call; a path the walk leaves out is left out; an ordinary site goes
// out whole, its base64 files in the one form every decoder reads as the
// bytes judged.
TEST_F(LaunchTool, InlineFilesAreJudgedAsTheirFilesWouldBe) {
  const fs::path key_files = root_.path() / "key-files";
  fs::create_directories(key_files);
  ASSERT_TRUE(make_key_files(key_files));
  const fs::path scratch = root_.path() / "scratch";
  fs::create_directories(scratch);
  std::vector<PrivateFileCase> cases = private_file_cases(key_files);
  // Where a site publishes its key set, which the folder walk takes too.
  cases.push_back({"a private key set where sites publish theirs", ".well-known/jwks.json",
                   key_file(key_files, "jwks-private.json"), "looks like a private key"});
  // Each private file as the call may carry it: as text where it is text,
  // and in base64.
  std::vector<std::vector<catalogue::LaunchFileParam>> private_forms;
  for (const PrivateFileCase& c : cases) {
    std::vector<catalogue::LaunchFileParam>& forms = private_forms.emplace_back();
    if (base::is_valid_utf8(c.content)) forms.push_back({c.file, c.content, std::nullopt});
    for (const Base64Form& form : base64_forms(c.content, scratch)) forms.push_back({c.file, form.text, "base64"});
  }
  // The ordinary site: its text, and its binary files in each form.
  std::vector<PublishedFileCase> ordinary = published_file_cases(key_files);
  ordinary.push_back({".well-known/jwks.json", key_file(key_files, "jwks-public.json")});
  auto libraries = site_library_cases();
  if (libraries.ok()) ordinary.insert(ordinary.end(), libraries->begin(), libraries->end());
  fs::create_directories(root_.path() / "tables");
  auto tables = published_table_cases(root_.path() / "tables");
  if (tables.ok()) ordinary.insert(ordinary.end(), tables->begin(), tables->end());
  const auto library_folders = library_folder_cases();
  std::vector<catalogue::LaunchFileParam> text_files = {{"index.html", "<h1>site</h1>", std::nullopt}};
  std::vector<std::pair<PublishedFileCase, std::vector<Base64Form>>> binary_files;
  for (const PublishedFileCase& c : ordinary) {
    if (base::is_valid_utf8(c.content)) {
      text_files.push_back({c.file, c.content, std::nullopt});
    } else {
      binary_files.emplace_back(c, base64_forms(c.content, scratch));
    }
  }
  ASSERT_FALSE(binary_files.empty());

  for (const bool relayed : {false, true}) {
    SCOPED_TRACE(relayed ? "over the relay" : "on this computer");
    if (relayed) {
      make_remote();
    } else {
      make_local();
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      const PrivateFileCase& c = cases[i];
      for (const catalogue::LaunchFileParam& form : private_forms[i]) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.file + " as " + form.encoding.value_or("utf8") + ": " +
                     form.content.substr(0, 80));
        catalogue::LaunchParams params;
        params.name = "Harbor";
        params.files = std::vector<catalogue::LaunchFileParam>{{"index.html", "<h1>site</h1>", std::nullopt}, form};
        const auto refused = refusal_of(params);
        if (!refused) {
          ADD_FAILURE() << "published";
          continue;
        }
        EXPECT_EQ(refused->message, c.file + " " + c.reason +
                                        ", which is never published, so nothing was sent. next: leave it out of files.");
      }
    }
    // One launch for each form base64 takes, the text with the first; the
    // hidden files are left out of each.
    for (size_t form = 0; form < binary_files.front().second.size(); ++form) {
      SCOPED_TRACE(binary_files.front().second[form].name);
      std::vector<catalogue::LaunchFileParam> files =
          form == 0 ? text_files : std::vector<catalogue::LaunchFileParam>{text_files.front()};
      for (const auto& [c, forms] : binary_files) files.push_back({c.file, forms[form].text, "base64"});
      std::vector<std::string> left_out;
      for (const PublishedFileCase& c : left_out_file_cases()) {
        files.push_back({c.file, c.content, std::nullopt});
        left_out.push_back(c.file);
      }
      stub_->clear_requests();
      stub_->plan({{"POST /v1/launch", {{"status", 200}, {"body", kOutcome}}}});
      catalogue::LaunchParams clean;
      clean.name = "Harbor";
      clean.files = files;
      CallContext context = call();
      auto launched = launch(clean, context);
      ASSERT_TRUE(launched.ok()) << launched.error().message;
      EXPECT_EQ(launched->skipped, left_out);
      const auto sent = stub_->requests();
      ASSERT_EQ(sent.size(), 1u);
      std::map<std::string, std::string> sent_files;
      const Json body = Json::parse(sent[0].body);
      for (const Json& file : body["files"]) sent_files[file["path"]] = file["content"];
      EXPECT_EQ(sent_files.size(), files.size() - left_out.size());
      for (const auto& [c, forms] : binary_files) EXPECT_EQ(sent_files[c.file], base::encode_base64(c.content)) << c.file;
      for (const std::string& file : left_out) EXPECT_FALSE(sent_files.contains(file)) << file;
    }
    // Each library's built folders, a launch of their own.
    if (library_folders.ok()) {
      for (const SiteLibrary& library : *library_folders) {
        SCOPED_TRACE(library.package);
        std::vector<catalogue::LaunchFileParam> files = {text_files.front()};
        for (const PublishedFileCase& c : library.files) {
          if (base::is_valid_utf8(c.content)) {
            files.push_back({c.file, c.content, std::nullopt});
          } else {
            files.push_back({c.file, base::encode_base64(c.content), "base64"});
          }
        }
        stub_->clear_requests();
        stub_->plan({{"POST /v1/launch", {{"status", 200}, {"body", kOutcome}}}});
        catalogue::LaunchParams params;
        params.name = "Harbor";
        params.files = files;
        CallContext context = call();
        auto launched = launch(params, context);
        ASSERT_TRUE(launched.ok()) << launched.error().message;
        const auto sent = stub_->requests();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(Json::parse(sent[0].body)["files"].size(), files.size());
      }
    }
  }
  if (!libraries.ok()) GTEST_SKIP() << "without the site libraries' files: " << libraries.error();
  if (!tables.ok()) GTEST_SKIP() << "without the real tables: " << tables.error();
  if (!library_folders.ok()) GTEST_SKIP() << "without the libraries' folders: " << library_folders.error();
}

}  // namespace
}  // namespace tq::handlers::testing
