// The storage tools against the loopback Live stand-in: what each asks the
// service, how the file's bytes travel to and from the link it hands out
// (no credentials, redirects refused, sizes capped to the byte), and what
// the person sees when the service or the link fails.
#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "base/base64.h"
#include "base/text.h"
#include "handlers/live/storage_tools.h"
#include "live_site_fixture.h"
#include "private_file_cases.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::handlers::testing {
namespace {

// The published files every storage road uploads whole: the tables' own
// rows, the site libraries' files, real tables (made in `tables_dir`) and,
// of each library's built folders, one file of each script kind (one call
// a file is slow over TLS); `missing` says which real peers were not there.
struct PublishedForStorage {
  std::vector<PublishedFileCase> files;
  std::string missing;
};

PublishedForStorage published_for_storage(const fs::path& key_files, const fs::path& tables_dir) {
  PublishedForStorage published{published_file_cases(key_files), ""};
  const auto take = [&](const std::vector<PublishedFileCase>& files) {
    published.files.insert(published.files.end(), files.begin(), files.end());
  };
  const auto note_missing = [&](std::string_view what, const std::string& why) {
    published.missing += (published.missing.empty() ? "without " : "; without ") + std::string(what) + ": " + why;
  };
  auto libraries = site_library_cases();
  libraries.ok() ? take(*libraries) : note_missing("the site libraries' files", libraries.error());
  fs::create_directories(tables_dir);
  auto tables = published_table_cases(tables_dir);
  tables.ok() ? take(*tables) : note_missing("the real tables", tables.error());
  auto library_folders = library_folder_cases();
  library_folders.ok() ? take(library_files_one_of_each_script_kind(*library_folders))
                       : note_missing("the libraries' folders", library_folders.error());
  return published;
}

class StorageTools : public LiveSiteFixture {
 protected:
  // A save with no `refusal` sent `bytes` to the link; a refused one asked
  // nothing of the service and says `refusal` under `code`.
  void expect_uploaded_or_refused(const mcp::RpcResult<catalogue::LiveCallResult>& saved, const std::string& bytes,
                                  const std::string& refusal, const std::string& code = "invalid_params") {
    if (refusal.empty()) {
      ASSERT_TRUE(saved.ok()) << saved.error().message;
      ASSERT_EQ(stub_->requests().size(), 2u);
      EXPECT_EQ(stub_->requests()[1].body, bytes);
    } else {
      ASSERT_FALSE(saved.ok()) << "uploaded";
      EXPECT_EQ(code_of(saved.error()), code);
      EXPECT_NE(saved.error().message.find(refusal), std::string::npos) << saved.error().message;
      EXPECT_TRUE(stub_->requests().empty());
    }
  }

  void expect_content_judged_as_its_file(bool relayed);
};

Json link_answer(const std::string& url) { return Json{{"url", url}}; }

TEST_F(StorageTools, FetchThroughTheLinkTheServiceHandsOut) {
  const std::string text(kStorageInlineLimit, 't');
  struct Case {
    const char* name;
    Json download;  // the service's answer to the download request
    Json link;      // the stub's answer at the link
    std::string code;        // "" for success
    std::string message;     // exact, or the start of it when it ends in "*"
    std::optional<std::string> text;
    bool link_given = false;
  } cases[] = {
      {"text of exactly the inline cap comes back as text",
       link_answer(link("/f/menu.txt?X-Sig=SIG-A")), {{"status", 200}, {"body", text}}, "", "Here's menus/menu.txt.",
       text, false},
      {"one byte over the inline cap becomes a link",
       link_answer(link("/f/menu.txt?X-Sig=SIG-A")), {{"status", 200}, {"length", kStorageInlineLimit + 1}}, "",
       "menus/menu.txt is ready to download for the next 10 minutes.", std::nullopt, true},
      {"bytes that are not text become a link",
       link_answer(link("/f/menu.txt?X-Sig=SIG-A")), json_literal(R"json({"status":200,"body_b64":"/w=="})json"), "",
       "menus/menu.txt is ready to download for the next 10 minutes.", std::nullopt, true},
      {"a redirect at the link is refused, not followed",
       link_answer(link("/f/menu.txt?X-Sig=SIG-A")),
       {{"status", 302}, {"location", link("/v1/projects")}, {"body", "moved"}}, "live_storage_download",
       "storage refused the download (HTTP 302)", std::nullopt, false},
      {"a missing file", link_answer(link("/f/menu.txt?X-Sig=SIG-A")), json_literal(R"json({"status":404,"body":"nope"})json"),
       "live_storage_not_found", "no file at that path in storage", std::nullopt, false},
      {"a server failure at the link", link_answer(link("/f/menu.txt?X-Sig=SIG-A")),
       json_literal(R"json({"status":503,"type":"text/html","body":"<html>down</html>"})json"), "live_storage_download",
       "storage refused the download (HTTP 503)", std::nullopt, false},
      {"a link that never finishes runs out of time", link_answer(link("/f/menu.txt?X-Sig=SIG-A")),
       json_literal(R"json({"status":200,"slow":10})json"), "live_unreachable", "could not reach TavelQuorn Live: Operation timed out*",
       std::nullopt, false},
      {"a file link is never opened", link_answer("file:///etc/passwd"), Json(nullptr), "live_unreachable",
       "could not reach TavelQuorn Live: refused a file address: only https is used", std::nullopt,
       false},
      {"an answer with no link", Json(json_literal(R"json({"expires_in":600})json")), Json(nullptr), "(no data)",
       "storage sent no download link", std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_->clear_requests();
    Json plan = {{"POST /v1/storage/files/download", {{"status", 200}, {"body", c.download.dump()}}}};
    if (!c.link.is_null()) plan["GET /f/menu.txt?X-Sig=SIG-A"] = c.link;
    stub_->plan(plan);

    CallContext context = call();
    catalogue::StorageFetchParams params;
    params.path = " menus\\menu.txt ";
    auto fetched = storage_fetch(params, context);
    if (c.code.empty()) {
      ASSERT_TRUE(fetched.ok()) << fetched.error().message;
      EXPECT_EQ(fetched->path, "menus/menu.txt");
      EXPECT_EQ(fetched->summary, c.message);
      EXPECT_EQ(fetched->text, c.text);
      EXPECT_EQ(fetched->link.has_value(), c.link_given);
      if (c.link_given) {
        EXPECT_EQ(*fetched->link, link("/f/menu.txt?X-Sig=SIG-A"));
      }
    } else {
      ASSERT_FALSE(fetched.ok());
      EXPECT_EQ(code_of(fetched.error()), c.code);
      const std::string& m = fetched.error().message;
      if (c.message.back() == '*') {
        EXPECT_EQ(m.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u) << m;
      } else {
        EXPECT_EQ(m, c.message);
      }
      EXPECT_EQ(m.find("SIG-A"), std::string::npos) << m;
    }
    const auto sent = stub_->requests();
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/v1/storage/files/download");
    EXPECT_EQ(sent[0].body, R"({"key":"menus/menu.txt","inline":true})");
    // The redirect's target was never asked for.
    for (const auto& r : sent) EXPECT_NE(r.path, "/v1/projects");
    expect_token_only_on_api_requests();
  }
}

TEST_F(StorageTools, ServiceRefusalsKeepTheirCodeAndNeverTheToken) {
  struct Case {
    const char* name;
    Json answer;
    std::string code;
    std::string message;
    int rpc_code;
  } cases[] = {
      {"a 403 with the service's error body",
       json_literal(R"json({"status":403,"body":"{\"error\":{\"code\":\"storage_off\",\"message\":\"Storage isn't on for this account.\"}}"})json"),
       "live_storage_off", "Storage isn't on for this account.", mcp::kInvalidParams},
      {"a 500 that is not JSON", json_literal(R"json({"status":500,"type":"text/plain","body":"Internal tok-SECRET-8812 oops"})json"),
       "live_error", "TavelQuorn Live answered with HTTP 500", mcp::kInvalidParams},
      {"a 400 whose JSON has no error member", json_literal(R"json({"status":400,"body":"{\"detail\":\"bad\"}"})json"), "live_error",
       "TavelQuorn Live answered with HTTP 400", mcp::kInvalidParams},
      {"a redirect of the service itself",
       {{"status", 307}, {"location", link("/v1/elsewhere")}, {"body", "{}"}}, "live_error",
       "TavelQuorn Live answered with HTTP 307", mcp::kInvalidParams},
      {"a success that is not JSON", json_literal(R"json({"status":200,"type":"text/html","body":"<html></html>"})json"),
       "live_unreachable", "could not reach TavelQuorn Live: unexpected answer: *", mcp::kInternalError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_->clear_requests();
    stub_->plan({{"GET /v1/storage", c.answer}});
    CallContext context = call();
    auto listed = storage_list(catalogue::StorageListParams{}, context);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(code_of(listed.error()), c.code);
    EXPECT_EQ(listed.error().code, c.rpc_code);
    if (c.message.back() == '*') {
      EXPECT_EQ(listed.error().message.rfind(c.message.substr(0, c.message.size() - 1), 0), 0u);
    } else {
      EXPECT_EQ(listed.error().message, c.message);
    }
    // Nothing after the refusal, and the redirect not followed.
    ASSERT_EQ(stub_->requests().size(), 1u);
  }
}

TEST_F(StorageTools, ListAsksForTheFolderAndAddsTheMonthsUsage) {
  stub_->plan(json_literal(R"json({"GET /v1/storage":{"status":200,"body":"{\"usage\":{\"gb\":0.25},\"state\":\"on\"}"},"POST /v1/storage/files/list":{"status":200,"body":"{\"files\":[{\"key\":\"photos/a.jpg\"}],\"folders\":[\"photos/2024/\"]}"}})json"));
  CallContext context = call();
  catalogue::StorageListParams params;
  params.folder = "photos";
  auto listed = storage_list(params, context);
  ASSERT_TRUE(listed.ok()) << listed.error().message;
  EXPECT_EQ(listed->summary, "photos/ has 1 folder(s) and 1 file(s). 0.25 GB stored this month.");
  EXPECT_EQ(listed->data["usage"], Json(json_literal(R"json({"gb":0.25})json")));
  EXPECT_EQ(listed->data["state"], "on");
  const auto sent = stub_->requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].body, R"({"prefix":"photos/"})");
  expect_token_only_on_api_requests();
}

TEST_F(StorageTools, SaveSendsTheBytesToTheUploadLinkOnly) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0", 10);
  ASSERT_TRUE(base::write_file_atomic(home_ / "cake.png", png).ok());
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::optional<std::string> encoding;
    std::optional<std::string> file;
    Json put_answer;
    std::string code;  // "" for success
    std::string sent_bytes;
  } cases[] = {
      {"content sent in the call", "hello\n", std::nullopt, std::nullopt, json_literal(R"json({"status":200,"body":""})json"), "", "hello\n"},
      {"base64 content", "iVBORw0KGgo=", "base64", std::nullopt, json_literal(R"json({"status":200,"body":""})json"), "",
       std::string("\x89PNG\r\n\x1a\n", 8)},
      {"a file under home", std::nullopt, std::nullopt, (home_ / "cake.png").string(), json_literal(R"json({"status":200,"body":""})json"),
       "", png},
      {"the link refuses the upload", "hello\n", std::nullopt, std::nullopt, json_literal(R"json({"status":403,"body":"denied"})json"),
       "live_storage_upload", "hello\n"},
      {"the link redirects", "hello\n", std::nullopt, std::nullopt,
       {{"status", 301}, {"location", link("/up/other")}, {"body", ""}}, "live_storage_upload", "hello\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    stub_->clear_requests();
    stub_->plan({{"POST /v1/storage/files/upload",
                  {{"status", 200}, {"body", Json{{"url", link("/up/photos/cake.png?sig=S9")}}.dump()}}},
                 {"PUT /up/photos/cake.png?sig=S9", c.put_answer}});
    CallContext context = call();
    catalogue::StorageSaveParams params;
    params.path = "photos/cake.png";
    params.content = c.content;
    params.encoding = c.encoding;
    params.file = c.file;
    auto saved = storage_save(params, context);
    if (c.code.empty()) {
      ASSERT_TRUE(saved.ok()) << saved.error().message;
      EXPECT_EQ(saved->data, Json({{"path", "photos/cake.png"}, {"bytes", c.sent_bytes.size()}}));
    } else {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(code_of(saved.error()), c.code);
      EXPECT_EQ(saved.error().message.find("S9"), std::string::npos) << saved.error().message;
    }
    const auto sent = stub_->requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, R"({"key":"photos/cake.png"})");
    EXPECT_EQ(sent[1].method, "PUT");
    EXPECT_EQ(sent[1].body, c.sent_bytes);
    EXPECT_EQ(sent[1].header("Content-Type"), "image/png");
    expect_token_only_on_api_requests();
  }
}

TEST_F(StorageTools, LocalFilesOutsideHomeOrOverTheRelayAreNeverRead) {
  ASSERT_TRUE(base::write_file_atomic(root_.path() / "outside.txt", "secret").ok());
  ASSERT_TRUE(base::write_file_atomic(home_ / "note.txt", "hi").ok());
  struct Case {
    const char* name;
    std::string file;
    bool relayed;
    std::string code;
  } cases[] = {
      {"a file outside home", (root_.path() / "outside.txt").string(), false, "invalid_params"},
      {"a relative path", "note.txt", false, "invalid_params"},
      {"a file under home, but the call came over the relay", (home_ / "note.txt").string(), true,
       "live_local_file_not_relayed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.relayed) {
      make_remote();
    } else {
      make_local();
    }
    CallContext context = call();
    catalogue::StorageSaveParams params;
    params.path = "notes/note.txt";
    params.file = c.file;
    auto saved = storage_save(params, context);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(code_of(saved.error()), c.code) << saved.error().message;
  }
  EXPECT_TRUE(stub_->requests().empty());
}

// The file storage_save reads is judged by the rule a launch applies to each
// of its files: by its name before it is read, by its bytes after, and
// nothing is asked of the service for a refused one.
TEST_F(StorageTools, KeysAndCredentialsAreNeverUploaded) {
  struct Case {
    const char* name;
    std::string file;  // below home
    std::string content;
    std::string refusal;  // a part of the message; "" when it is uploaded
  };
  std::vector<Case> cases = {
      {"an ssh key by its name", "id_ed25519", "x", "named like a private key"},
      // Copies of it by their names alone: the name is judged before the
      // file is read.
      {"an ssh key's old copy by its name", "id_rsa.old", "x", "named like a private key"},
      {"an ssh key's editor backup by its name", "id_ed25519~", "x", "named like a private key"},
      {"an ssh key copied by a file manager", "id_ecdsa (2)", "x", "named like a private key"},
      {"an ssh key copied on a Mac", "id_ed25519 copy", "x", "named like a private key"},
      {"an ssh key's public half copied", "id_ed25519.pub.bak", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOkq bob\n", ""},
      {"a key by its text", "notes.txt", "-----BEGIN RSA PRIVATE KEY-----\nMIIEvQIBADANBgkqhkiG9w0BAQEFAASC\n-----END RSA PRIVATE KEY-----\n",
       "notes.txt looks like a private key"},
      {"credentials by their name", "credentials.json", "{}", "looks like it holds passwords or credentials"},
      {"a password list", "passwords.txt", "bank hunter2\n", "looks like it holds passwords or credentials"},
      {"a config holding an API key", "config.json", "{\"api_key\": \"Qm2xV7pLr4TzW8nB3cYk\"}\n",
       "config.json looks like it holds passwords or credentials"},
      {"a note about the password policy", "policy.md", "## Password policy\n\nAt least 12 characters.\n", ""},
  };
  // Every kind of private file a launch refuses, each in a folder of its
  // own, and every file of an ordinary site that only looks like one.
  const fs::path key_files = home_.parent_path() / "key-files";
  fs::create_directories(key_files);
  ASSERT_TRUE(make_key_files(key_files));
  for (const PrivateFileCase& c : private_file_cases(key_files)) {
    const std::string file = "upload/" + std::to_string(cases.size()) + "/" + c.file;
    cases.push_back({c.name, file, c.content, file + " " + c.reason + ", which is never uploaded"});
  }
  PublishedForStorage published = published_for_storage(key_files, home_.parent_path() / "tables");
  for (const PublishedFileCase& c : published.files)
    cases.push_back({"a published file", "upload/" + std::to_string(cases.size()) + "/" + c.file, c.content, ""});
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.file);
    fs::create_directories((home_ / c.file).parent_path());
    ASSERT_TRUE(base::write_file_atomic(home_ / c.file, c.content).ok());
    stub_->clear_requests();
    stub_->plan({{"POST /v1/storage/files/upload",
                  {{"status", 200}, {"body", Json{{"url", link("/up/notes/n?sig=S9")}}.dump()}}},
                 {"PUT /up/notes/n?sig=S9", json_literal(R"json({"status":200,"body":""})json")}});
    CallContext context = call();
    catalogue::StorageSaveParams params;
    params.path = "notes/n";
    params.file = (home_ / c.file).string();
    expect_uploaded_or_refused(storage_save(params, context), c.content, c.refusal);
  }
  if (!published.missing.empty()) GTEST_SKIP() << published.missing;
}

// Content sent in the call is judged as the same bytes in a file are, under
// the name it is saved as, in either encoding, here and over the relay: a
// key or a password export the client read from this computer is refused
// as its file would be, and base64 in any form but the padded one is
// refused unread, so what is judged is what is stored.
void StorageTools::expect_content_judged_as_its_file(bool relayed) {
  if (relayed) make_remote();
  const fs::path key_files = home_.parent_path() / "key-files";
  fs::create_directories(key_files);
  ASSERT_TRUE(make_key_files(key_files));
  const fs::path scratch = home_.parent_path() / "scratch";
  fs::create_directories(scratch);
  struct Case {
    std::string name;
    std::string path;
    std::string bytes;
    std::string refusal;  // "" when it is uploaded
    bool every_form = false;
  };
  std::vector<Case> cases;
  for (const PrivateFileCase& c : private_file_cases(key_files))
    cases.push_back(
        {c.name, c.file, c.content, "the content for " + c.file + " " + c.reason + ", which is never uploaded", true});
  PublishedForStorage published = published_for_storage(key_files, home_.parent_path() / "tables");
  for (const PublishedFileCase& c : published.files) cases.push_back({"a published file", c.file, c.content, ""});
  stub_->plan({{"POST /v1/storage/files/upload", {{"status", 200}, {"body", Json{{"url", link("/up/n?sig=S9")}}.dump()}}},
               {"PUT /up/n?sig=S9", json_literal(R"json({"status":200,"body":""})json")}});
  for (const Case& c : cases) {
    // Text the call can carry as it is; any file in base64, padded, and a
    // private one in every form base64 takes in a call.
    std::vector<std::pair<std::string, std::optional<std::string>>> forms;
    if (base::is_valid_utf8(c.bytes)) forms.emplace_back(c.bytes, std::nullopt);
    if (c.every_form) {
      for (const Base64Form& form : base64_forms(c.bytes, scratch)) forms.emplace_back(form.text, "base64");
    } else {
      forms.emplace_back(base::encode_base64(c.bytes), "base64");
    }
    for (const auto& [content, encoding] : forms) {
      SCOPED_TRACE(c.name + ": " + c.path + " as " + encoding.value_or("utf8") + ": " + content.substr(0, 80));
      stub_->clear_requests();
      CallContext context = call();
      catalogue::StorageSaveParams params;
      params.path = c.path;
      params.content = content;
      params.encoding = encoding;
      // Blanks around padded base64 are trimmed off; any other form is not
      // read.
      if (!encoding || base::decode_base64(base::trim_unicode_space(content))) {
        expect_uploaded_or_refused(storage_save(params, context), c.bytes, c.refusal);
      } else {
        expect_uploaded_or_refused(storage_save(params, context), c.bytes, "content isn't valid base64", "live_folder");
      }
    }
  }
  if (!published.missing.empty()) GTEST_SKIP() << published.missing;
}

TEST_F(StorageTools, ContentIsJudgedAsItsFileWouldBe) { expect_content_judged_as_its_file(false); }
TEST_F(StorageTools, ContentOverTheRelayIsJudgedAsItsFileWouldBe) { expect_content_judged_as_its_file(true); }

TEST_F(StorageTools, FetchWritesTheFileUnderHomeAndKeepsWhatIsThere) {
  stub_->plan({{"POST /v1/storage/files/download",
                {{"status", 200}, {"body", link_answer(link("/f/menu.pdf?sig=Z")).dump()}}},
               {"GET /f/menu.pdf?sig=Z", json_literal(R"json({"status":200,"body_b64":"JVBERi0xLjQK"})json")}});
  const fs::path target = home_ / "menus" / "winter.pdf";
  catalogue::StorageFetchParams params;
  params.path = "menus/winter.pdf";
  params.save_to = target.string();
  {
    CallContext context = call();
    auto fetched = storage_fetch(params, context);
    ASSERT_TRUE(fetched.ok()) << fetched.error().message;
    EXPECT_EQ(fetched->saved_to, target.string());
    EXPECT_EQ(fetched->bytes, 9u);
    EXPECT_EQ(base::read_file(target).value_or(""), "%PDF-1.4\n");
  }
  ASSERT_TRUE(base::write_file_atomic(target, "mine").ok());
  {
    CallContext context = call();
    auto again = storage_fetch(params, context);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().message.find("already exists"), std::string::npos) << again.error().message;
    EXPECT_EQ(base::read_file(target).value_or(""), "mine");
  }
}

TEST_F(StorageTools, AServiceNotOnThisComputerMayNotReachIt) {
  // The name resolves to this computer; only a service whose own address is
  // this computer may be reached there.
  use_base("https://live.test:" + stub_->port());
  CallContext context = call();
  auto listed = storage_list(catalogue::StorageListParams{}, context);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(code_of(listed.error()), "live_unreachable");
  EXPECT_NE(listed.error().message.find("refused to connect to 127.0.0.1"), std::string::npos)
      << listed.error().message;
  EXPECT_TRUE(stub_->requests().empty());
}

}  // namespace
}  // namespace tq::handlers::testing
