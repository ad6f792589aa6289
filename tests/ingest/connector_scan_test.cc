#include "ingest/connector_scan.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>

#include "ingest/file_ingest.h"
#include "ingest/private_reason.h"
#include "ingest/source_failures.h"
#include "ingest/vault_ignore.h"
#include "ingest/walk_rules.h"
#include "ingest_fixture.h"
#include "sources/repo_walk.h"
#include "sources/source_kind.h"
#include "common/temp_dir.h"

namespace tq::ingest {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

std::vector<std::string> uris(const ScanOutcome& outcome) {
  std::vector<std::string> out;
  for (const SourceEntry& e : outcome.entries) out.push_back(e.source_uri);
  return out;
}

ScanOutcome scan(const fs::path& root, ScanSettings settings = {}) {
  auto outcome = scan_connector_root(root, settings);
  EXPECT_TRUE(outcome.ok()) << (outcome.ok() ? "" : outcome.error().to_string());
  return outcome.ok() ? std::move(outcome).value() : ScanOutcome{};
}

TEST(ConnectorScanTest, SkipRulesAndIncludedFolders) {
  tq::testing::TempDir dir("tq-scan");
  const fs::path root = dir.path();
  for (const char* name : {"a.md", "Node_Modules/lib.js", "node_modules/pkg/x.js", "build/out.txt",
                           "package-lock.json", "sub/package-lock.json/inner.txt", "~$report.docx", ".hidden.md",
                           "notes/.obsidian/app.json", "docs/guide.md", "docs/api_secret.txt", "keys/id_rsa",
                           "keys/server.PEM", "deep/.env", "deep/.env.local", "deep/credentials.json", "deep/ok.txt"}) {
    write_file(root / name, "x");
  }
  write_file(root / "a" / ".notes.md.icloud", "placeholder");
  ScanOutcome plain = scan(root);
  EXPECT_EQ(uris(plain), (std::vector<std::string>{"a.md", "deep/ok.txt", "docs/guide.md", "sub/package-lock.json/inner.txt"}));
  EXPECT_EQ(plain.keep_paths, (std::set<std::string>{"a/notes.md"}));
  // With no private check handed in, names like secrets' stay out by the
  // name, each told.
  const std::string named(kNamedLikePrivate);
  EXPECT_EQ(plain.private_files, (std::vector<PrivateFile>{{"deep/credentials.json", named},
                                                           {"docs/api_secret.txt", named},
                                                           {"keys/id_rsa", named},
                                                           {"keys/server.PEM", named}}));
  EXPECT_TRUE(plain.complete);
  for (const SourceEntry& e : plain.entries) {
    EXPECT_FALSE(e.member.has_value());
    EXPECT_EQ(e.root, root);
    EXPECT_EQ(e.path, root / e.source_uri);
  }

  // Included by name, the folder is walked; a secret-looking name inside
  // it is judged as it is everywhere.
  ScanSettings include;
  include.include_folders = {"node_modules", "docs/build"};
  const std::vector<std::string> included = uris(scan(root, include));
  EXPECT_NE(std::find(included.begin(), included.end(), "node_modules/pkg/x.js"), included.end());
  EXPECT_NE(std::find(included.begin(), included.end(), "Node_Modules/lib.js"), included.end());
  EXPECT_EQ(std::find(included.begin(), included.end(), "build/out.txt"), included.end());
}

// A stand-in for the private check that notes what it was asked: private
// by name for "credentials.json", by bytes for what holds "PRIVATE KEY".
struct RecordingCheck {
  std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();
  sources::PrivateFileCheck check() const {
    return [asked = asked](std::string_view path, std::optional<std::string_view> bytes) -> std::optional<std::string> {
      asked->push_back(std::string(path) + (bytes ? " with bytes" : ""));
      if (path.ends_with("credentials.json")) return "by name";
      if (bytes && bytes->find("PRIVATE KEY") != std::string_view::npos) return "holds a key";
      return std::nullopt;
    };
  }
};

// A file named like a secret's is read once its name and bytes are found to
// hold nothing private; a private one is left out with the check's words,
// from the full walk, from one changed path and from the repository walk
// alike. Files with other names, and files the walk would not take anyway,
// are never asked about.
TEST(ConnectorScanTest, NamesLikeSecretsAreJudgedByThePrivateCheck) {
  tq::testing::TempDir dir("tq-scan");
  const fs::path root = dir.path();
  const std::string key = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Blbn\n-----END OPENSSH PRIVATE KEY-----\n";
  struct Row {
    std::string uri;
    std::string bytes;
    std::optional<std::string> reason;        // none: listed
    std::vector<std::string> asked;           // what the check was asked, in order
  };
  const std::vector<Row> table = {
      {"secret-santa.md", "Names drawn for the gift swap.\n", std::nullopt,
       {"secret-santa.md", "secret-santa.md with bytes"}},
      {"Policies/credentials-policy.md", "Rotate every key each year.\n", std::nullopt,
       {"Policies/credentials-policy.md", "Policies/credentials-policy.md with bytes"}},
      {"keys/server.key", key, "holds a key", {"keys/server.key", "keys/server.key with bytes"}},
      {"deep/credentials.json", "{}", "by name", {"deep/credentials.json"}},
      {"ops-notes.md", key, std::nullopt, {}},
      {"Archive/old-secret.md", key, std::nullopt, {}},
  };
  for (const Row& row : table) write_file(root / row.uri, row.bytes);
  // A link inside the root is judged by its own name and its target's bytes.
  fs::create_symlink(root / "ops-notes.md", root / "linked-secret.md");
  // Over the per-file step's cap: listed unread (that step refuses it).
  write_file(root / "big-secret.txt", "");
  fs::resize_file(root / "big-secret.txt", kFileSizeCap + 1);

  RecordingCheck recording;
  ScanSettings settings;
  settings.exclude_folders = {"Archive"};
  settings.private_check = recording.check();
  const ScanOutcome outcome = scan(root, settings);
  EXPECT_EQ(uris(outcome), (std::vector<std::string>{"Policies/credentials-policy.md", "big-secret.txt",
                                                     "ops-notes.md", "secret-santa.md"}));
  EXPECT_EQ(outcome.private_files, (std::vector<PrivateFile>{{"deep/credentials.json", "by name"},
                                                             {"keys/server.key", "holds a key"},
                                                             {"linked-secret.md", "holds a key"}}));
  std::vector<std::string> asked = *recording.asked;
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"Policies/credentials-policy.md",
                                             "Policies/credentials-policy.md with bytes", "big-secret.txt",
                                             "deep/credentials.json", "keys/server.key", "keys/server.key with bytes",
                                             "linked-secret.md", "linked-secret.md with bytes", "secret-santa.md",
                                             "secret-santa.md with bytes"}));

  for (const Row& row : table) {
    SCOPED_TRACE(row.uri);
    recording.asked->clear();
    std::optional<std::string> reason;
    const std::optional<SourceEntry> entry = scan_connector_path(root, root / row.uri, settings, &reason);
    EXPECT_EQ(reason, row.reason);
    EXPECT_EQ(*recording.asked, row.asked);
    const bool listed = !row.reason && !row.uri.starts_with("Archive/");
    ASSERT_EQ(entry.has_value(), listed);
    if (listed) {
      EXPECT_EQ(entry->source_uri, row.uri);
    }
  }
  std::optional<std::string> reason;
  EXPECT_FALSE(scan_connector_path(root, root / "linked-secret.md", settings, &reason).has_value());
  EXPECT_EQ(reason, std::optional<std::string>("holds a key"));

  // The repository walk of a gitignore-aware folder judges the same names by
  // the same check, on the bytes read the same way; what its ignore file
  // leaves out is never asked about, and links are not listed there at all.
  write_file(root / ".gitignore", "Archive/\n");
  recording.asked->clear();
  auto repo = sources::list_repo_files(root, private_file_judge(root, settings.private_check));
  ASSERT_TRUE(repo.ok());
  std::vector<std::string> repo_uris;
  for (const SourceEntry& e : repo->files) repo_uris.push_back(e.source_uri);
  EXPECT_EQ(repo_uris, (std::vector<std::string>{"Policies/credentials-policy.md", "big-secret.txt", "ops-notes.md",
                                                 "secret-santa.md"}));
  EXPECT_EQ(repo->private_files, (std::vector<PrivateFile>{{"deep/credentials.json", "by name"},
                                                           {"keys/server.key", "holds a key"}}));
  asked = *recording.asked;
  std::sort(asked.begin(), asked.end());
  EXPECT_EQ(asked, (std::vector<std::string>{"Policies/credentials-policy.md",
                                             "Policies/credentials-policy.md with bytes", "big-secret.txt",
                                             "deep/credentials.json", "keys/server.key", "keys/server.key with bytes",
                                             "secret-santa.md", "secret-santa.md with bytes"}));
}

// The walk's look at each file must stay with its own entry through the
// sort, and see what a stat by path sees (a link: its target), since the
// pass decides by it whether a file changed.
TEST(ConnectorScanTest, EachFilesLookMatchesAStatByPath) {
  tq::testing::TempDir dir("tq-scan");
  const fs::path root = dir.path();
  // Listed in an order unlike the sorted one, each of its own size.
  const std::vector<std::string> names = {"z.md", "b/long.txt", "a.md", "m/n/o.py", "c.md"};
  for (size_t i = 0; i < names.size(); ++i) write_file(root / names[i], std::string(10 * (i + 1), 'x'));
  write_file(root / "target.md", std::string(77, 'y'));
  fs::create_symlink(root / "target.md", root / "link.md");
  write_file(root / "picture.bin", "not taken");
  const timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root / "target.md").c_str(), times, 0), 0);

  const ScanOutcome outcome = scan(root);
  ASSERT_EQ(outcome.signatures.size(), outcome.entries.size());
  size_t looked = 0;
  for (size_t i = 0; i < outcome.entries.size(); ++i) {
    const SourceEntry& entry = outcome.entries[i];
    if (!outcome.signatures[i]) {
      EXPECT_EQ(entry.source_uri, "picture.bin");
      continue;
    }
    ++looked;
    EXPECT_EQ(*outcome.signatures[i], file_signature(entry.path)) << entry.source_uri;
  }
  EXPECT_EQ(looked, names.size() + 2);
  const auto link = std::find_if(outcome.entries.begin(), outcome.entries.end(),
                                 [](const SourceEntry& e) { return e.source_uri == "link.md"; });
  ASSERT_NE(link, outcome.entries.end());
  const std::optional<FileSignature>& seen = outcome.signatures[link - outcome.entries.begin()];
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->size, 77u);
  EXPECT_EQ(seen->mtime_ns, std::optional<__int128>(static_cast<__int128>(1700000000) * 1000000000 + 123456789));
}

TEST(ConnectorScanTest, ExclusionsCompareNormalisedNames) {
  tq::testing::TempDir dir("tq-scan");
  write_file(dir / "Private/diary.md", "x");
  write_file(dir / "keep/Private/x.md", "x");
  write_file(dir / "public/y.md", "x");
  ScanSettings settings;
  settings.exclude_folders = {"private/"};
  EXPECT_EQ(uris(scan(dir.path(), settings)), (std::vector<std::string>{"public/y.md"}));

  // A name written with backslashes names a folder below the root.
  write_file(dir / "Templates/Daily/d.md", "x");
  write_file(dir / "Templates/Weekly/w.md", "x");
  settings.exclude_folders = {"private", "  \\Templates\\Daily\\  "};
  EXPECT_EQ(uris(scan(dir.path(), settings)), (std::vector<std::string>{"Templates/Weekly/w.md", "public/y.md"}));
}

TEST(ConnectorScanTest, VaultIgnoreFiltersApply) {
  tq::testing::TempDir dir("tq-scan");
  write_file(dir / ".obsidian/app.json", R"({"userIgnoreFilters": ["Templates/", "/^tmp.*/", "Draft"]})");
  write_file(dir / "Templates/t.md", "x");
  write_file(dir / "TemplatesOld/t.md", "x");
  write_file(dir / "notes/Drafty.md", "x");
  write_file(dir / "notes/keep.md", "x");
  EXPECT_EQ(uris(scan(dir.path())), (std::vector<std::string>{"TemplatesOld/t.md", "notes/keep.md"}));

  const VaultIgnoreFilters filters = vault_ignore_filters(dir.path(), {"Archive"});
  EXPECT_TRUE(is_ignored(filters, "a/ARCHIVE", true));
  EXPECT_FALSE(is_ignored(filters, "a/ARCHIVE", false));  // names exclude folders only
  EXPECT_TRUE(is_ignored(filters, "x/templates/y.md", false));
}

TEST(ConnectorScanTest, LinksNestedRootsAndChatExports) {
  tq::testing::TempDir dir("tq-scan");
  tq::testing::TempDir outside("tq-outside");
  const fs::path root = dir.path();
  write_file(root / "real/target.md", "x");
  write_file(outside / "secret.md", "x");
  write_file(root / "nested/inner.md", "x");
  write_file(root / "exports/conversations.json", R"([{"mapping": {}}])");
  fs::create_symlink(root / "real/target.md", root / "link.md");
  fs::create_symlink(outside / "secret.md", root / "escape.md");
  fs::create_directory_symlink(root / "real", root / "dirlink");
  ::mkfifo((root / "pipe.md").c_str(), 0600);
  ScanSettings settings;
  settings.nested_roots = {root / "nested"};
  ScanOutcome outcome = scan(root, settings);
  EXPECT_EQ(uris(outcome), (std::vector<std::string>{"link.md", "real/target.md"}));
  const auto notes = sources::walk_notes_for(root.string());
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].first, "exports/conversations.json");
  EXPECT_EQ(notes[0].second, "chatgpt-export");
}

TEST(ConnectorScanTest, UnreadableFoldersAndRoot) {
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  tq::testing::TempDir dir("tq-scan");
  write_file(dir / "open/a.md", "x");
  write_file(dir / "closed/b.md", "x");
  fs::permissions(dir / "closed", fs::perms::none);
  ScanOutcome outcome = scan(dir.path());
  EXPECT_FALSE(outcome.complete);
  EXPECT_EQ(uris(outcome), (std::vector<std::string>{"open/a.md"}));
  fs::permissions(dir / "closed", fs::perms::owner_all);
  EXPECT_FALSE(scan_connector_root(dir / "missing", {}).ok());
}

TEST(ConnectorScanTest, UnreadableRootIsAnError) {
  tq::testing::TempDir dir("tq-scan");
  EXPECT_FALSE(scan_connector_root(dir / "missing", {}).ok());
  ScanSettings unknown;
  unknown.kind = "no-such-kind";
  auto result = scan_connector_root(dir.path(), unknown);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().to_string(), "config error: unknown source kind no-such-kind");
}

TEST(ConnectorScanTest, OneChangedPathFollowsTheSameRules) {
  tq::testing::TempDir dir("tq-scan");
  const fs::path root = dir.path();
  write_file(root / "docs/a.md", "x");
  write_file(root / "node_modules/b.md", "x");
  write_file(root / "docs/.c.md", "x");
  write_file(root / "docs/token_secret.md", "x");
  write_file(root / "real/d.md", "x");
  fs::create_directory_symlink(root / "real", root / "via");
  const std::optional<SourceEntry> a = scan_connector_path(root, root / "docs/a.md", {});
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->source_uri, "docs/a.md");
  for (const char* none : {"node_modules/b.md", "docs/.c.md", "docs/token_secret.md", "docs", "via/d.md", "gone.md"})
    EXPECT_FALSE(scan_connector_path(root, root / none, {}).has_value()) << none;
  EXPECT_FALSE(scan_connector_path(root, root, {}).has_value());
  EXPECT_FALSE(scan_connector_path(root, "/etc/passwd", {}).has_value());
}

// Names that are not UTF-8 (a Latin-1 "café", a folder named in it) get
// source URIs that are UTF-8 text, the same from the walk, from one changed
// path and for a path that is gone, and the file is read by its URI.
TEST(ConnectorScanTest, NamesThatAreNotUtf8HaveOneUriThatReadsBack) {
  tq::testing::TempDir dir("tq-scan");
  const fs::path root = dir.path();
  write_file(root / "caf\xe9.txt", "espresso");
  write_file(root / "d\xe9j\xe0" / "caf\xc3\xa9.md", "already UTF-8");
  const ScanOutcome outcome = scan(root);
  EXPECT_EQ(uris(outcome), (std::vector<std::string>{"caf\\x{e9}.txt", "d\\x{e9}j\\x{e0}/caf\xc3\xa9.md"}));
  for (const SourceEntry& entry : outcome.entries) {
    const std::optional<SourceEntry> one = scan_connector_path(root, entry.path, {});
    ASSERT_TRUE(one.has_value()) << entry.source_uri;
    EXPECT_EQ(one->source_uri, entry.source_uri);
    EXPECT_EQ(one->path, entry.path);
    EXPECT_EQ(relative_slash_path(root, entry.path), entry.source_uri);
    EXPECT_EQ(root / path_bytes_of_source_uri(entry.source_uri), entry.path);
    auto loaded = load_source_entry(entry, {});
    ASSERT_TRUE(loaded.ok()) << entry.source_uri << ": " << loaded.error().to_string();
  }
  EXPECT_EQ(relative_slash_path(root, root / "gone\xff.md"), "gone\\x{ff}.md");
}

TEST(ConnectorScanTest, SettingsFromTheRegistry) {
  state::ConnectorRegistry registry;
  for (const auto& [id, root] : std::vector<std::pair<std::string, std::string>>{
           {"a", "/data/notes"}, {"b", "/data/notes/work/"}, {"c", "/data/notes2"}, {"d", "/data/notes/"}, {"e", "/data"}}) {
    state::ConnectorEntry& entry = registry.connectors.emplace_back();
    entry.connector_id = id;
    entry.root = root;
  }
  registry.connectors[0].exclude_folders = {"Private"};
  const ScanSettings settings = scan_settings_for(registry.connectors[0], registry);
  EXPECT_EQ(settings.exclude_folders, std::vector<std::string>{"Private"});
  EXPECT_EQ(settings.nested_roots, std::vector<fs::path>{"/data/notes/work/"});
  state::ConnectorEntry mail = registry.connectors[4];
  mail.kind = "mail";
  EXPECT_TRUE(scan_settings_for(mail, registry).nested_roots.empty());
  EXPECT_EQ(scan_settings_for(registry.connectors[4], registry).nested_roots.size(), 4u);
}

TEST(WalkRulesTest, NamesAndPaths) {
  EXPECT_TRUE(sources::is_ignored_repo_entry("package-lock.json", false));
  EXPECT_FALSE(sources::is_ignored_repo_entry("package-lock.json", true));
  EXPECT_TRUE(sources::is_ignored_repo_entry("Claude outputs", true));
  EXPECT_TRUE(path_has_ignored_repo_part("a/Target/b.rs"));
  EXPECT_TRUE(path_has_ignored_repo_part("a/yarn.lock"));
  EXPECT_FALSE(path_has_ignored_repo_part("targets/b.rs"));
  EXPECT_EQ(normalize_path_lexically("a/./b/../c"), "a/c");
  EXPECT_EQ(normalize_path_lexically("../../x"), "../../x");
  EXPECT_EQ(normalize_path_lexically("C:\\..\\x"), "C:\\x");
  EXPECT_EQ(normalize_path_lexically("/../a"), "/a");
  EXPECT_EQ(relative_slash_path("/r", "/r/a/b"), "a/b");
  EXPECT_EQ(relative_slash_path("/r", "/s/a"), "/s/a");
}

TEST(WalkRulesTest, SourceUriFormEscapesOnlyBytesThatAreNotUtf8) {
  struct Case {
    std::string bytes;
    std::string uri;
  };
  const std::vector<Case> cases = {
      {"plain/caf\xc3\xa9.md", "plain/caf\xc3\xa9.md"},
      {"caf\xe9.txt", "caf\\x{e9}.txt"},
      {"\xff\xfe", "\\x{ff}\\x{fe}"},
      {"half \xc3", "half \\x{c3}"},
      {"x{e9}", "x{e9}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(source_uri_form(c.bytes), c.uri) << c.uri;
    EXPECT_EQ(path_bytes_of_source_uri(c.uri), c.bytes) << c.uri;
  }
  // Anything else after a backslash stays as it stands.
  for (const char* kept : {"a\\x{}", "a\\x{123}", "a\\x{zz}", "a\\x{e9", "a\\"})
    EXPECT_EQ(path_bytes_of_source_uri(kept), kept);
}

}  // namespace
}  // namespace tq::ingest
