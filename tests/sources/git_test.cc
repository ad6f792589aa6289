// Git history, the repository walk with its ignore rules, and the head
// reader, all over real repositories made here by git (commits, merges,
// fast-import, packed refs, a detached head, a worktree).
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "common/temp_dir.h"
#include "sources/git_history.h"
#include "sources/kind_readers.h"
#include "sources/repo_head.h"
#include "sources/repo_walk.h"
#include "test_files.h"

namespace tq::sources {
namespace {

// Fixed names and dates make the commits predictable: the tests below expect 1700000000 seconds
// back as 1700000000000 ms and as "2023-11-14 22:13 UTC". The last two entries keep the machine's
// and the user's own git settings from changing the results.
const std::map<std::string, std::string> kGitEnv = {
    {"GIT_AUTHOR_NAME", "Ann Lee"},       {"GIT_AUTHOR_EMAIL", "ann@example.org"},
    {"GIT_COMMITTER_NAME", "Ann Lee"},    {"GIT_COMMITTER_EMAIL", "ann@example.org"},
    {"GIT_AUTHOR_DATE", "1700000000 +0000"}, {"GIT_COMMITTER_DATE", "1700000000 +0000"},
    {"GIT_CONFIG_NOSYSTEM", "1"},         {"HOME", "/nonexistent"}};

// Runs git as if started inside `repo`. The default branch is forced to "main" because the tests
// check out and compare that name. The exit code is not checked here, so a test that depends on a
// command's success must look at `code` itself.
testing::RunResult git(const std::filesystem::path& repo, std::vector<std::string> args, const std::string& input = {}) {
  std::vector<std::string> argv = {"git", "-C", repo.string(), "-c", "init.defaultBranch=main"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::run(argv, input, kGitEnv);
}

// Strips every trailing newline, so a hash printed by git can be compared with, or cut from,
// directly. The exit code is dropped: a failed command shows only as missing or empty text.
std::string git_out(const std::filesystem::path& repo, std::vector<std::string> args) {
  std::string out = git(repo, std::move(args)).out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// `name` is relative to the repository, since it is both joined to `repo` for the write and passed
// to `git add`. Commits made through here all carry the one date in kGitEnv, so their times cannot
// tell them apart.
void commit_file(const std::filesystem::path& repo, const std::string& name, const std::string& text,
                 const std::string& message) {
  testing::write_file(repo / name, text);
  git(repo, {"add", name});
  git(repo, {"commit", "-q", "-m", message});
}

TEST(GitHistoryTest, Limit) {
  struct Case {
    const char* value;
    uint64_t want;
  };
  // Whatever does not parse to a positive number falls back to 5000, zero and a lone sign
  // included. Blanks around the number and a leading plus are accepted, and 99999999999 shows that
  // the value is not narrowed to 32 bits.
  for (const Case& c : {Case{"", 5000}, Case{"0", 5000}, Case{"abc", 5000}, Case{"-5", 5000}, Case{"+", 5000},
                        Case{" 42 ", 42}, Case{"+42", 42}, Case{"99999999999", 99999999999}}) {
    ::setenv("TAVELQUORN_GIT_HISTORY_LIMIT", c.value, 1);
    EXPECT_EQ(git_history_limit(), c.want) << c.value;
  }
  ::unsetenv("TAVELQUORN_GIT_HISTORY_LIMIT");
  EXPECT_EQ(git_history_limit(), 5000u);
}

TEST(GitHistoryTest, CommitTextLayout) {
  std::string paths;
  for (int i = 0; i < 250; ++i) paths += "p" + std::to_string(i) + "\n";
  std::string body(70000, 'b');
  body.replace(65535, 2, "\xC3\xA9");  // a character straddling the cut
  // NUL bytes separate the fields: hash, author, email, time, subject, body, then the paths. The
  // first NUL needs the explicit length, since a string built from "\0" alone would be empty. The
  // second record has just two fields, "xyz" and "skipped", and must yield no commit.
  const std::string output = std::string("\0", 1) + "0123456789abcdef0123" + '\0' + "Ann" + '\0' + "a@x" + '\0' +
                             "bad-time" + '\0' + "  " + '\0' + "# heading\n" + body + '\0' + "\n" + paths +
                             std::string("\0", 1) + "xyz" + '\0' + "skipped";
  const auto commits = commit_text(output);
  ASSERT_EQ(commits.size(), 1u);
  // "bad-time" is not a number, so the commit is kept without a date, and the text has no Date
  // line either.
  EXPECT_FALSE(commits[0].source_date_ms);
  const std::string& text = commits[0].text;
  // The blank subject becomes "(no subject)", the 20-character hash is cut to its first 12, and
  // the body's own "# heading" gets a backslash so that it cannot pass for a heading of the
  // document.
  EXPECT_EQ(text.rfind("# (no subject)\n\nCommit: 0123456789ab\nAuthor: Ann <a@x>\n\n\\# heading\n", 0), 0u);
  EXPECT_EQ(text.find("Date:"), std::string::npos);
  EXPECT_NE(text.find(std::string(100, 'b') + "\n\nChanged paths:\n- p0\n"), std::string::npos);
  EXPECT_EQ(text.find("\xC3"), std::string::npos);  // cut before the split character
  // Of the 250 paths the first 200, p0 to p199, are listed and the other 50 are only counted.
  EXPECT_NE(text.find("- p199\n- and 50 more\n"), std::string::npos);
  EXPECT_EQ(text.find("- p200\n"), std::string::npos);
}

// Builds four commits: a root, one on each of two branches, and their merge. The listing is
// checked against git's own hashes, then single members are read again through their entries.
TEST(GitHistoryTest, RealRepositoryMembersAndReReads) {
  if (!testing::have_program("git")) GTEST_SKIP() << "git is not installed";
  tq::testing::TempDir repo;
  git(repo.path(), {"init", "-q"});
  commit_file(repo.path(), "a.txt", "a", "First");
  git(repo.path(), {"checkout", "-q", "-b", "side"});
  commit_file(repo.path(), "b.txt", "b", "Side work\n\nBody line\n# not a heading");
  git(repo.path(), {"checkout", "-q", "main"});
  // This commit makes main diverge from side. Without it the merge would fast-forward, leaving
  // three commits and no merge to test. The branches touch different files, so the merge cannot
  // conflict.
  commit_file(repo.path(), "c.txt", "c", "Main work");
  git(repo.path(), {"merge", "-q", "--no-edit", "side"});
  // A set, because only which commits are listed matters here; all four share one date.
  const std::set<std::string> hashes = [&] {
    std::set<std::string> s;
    std::istringstream in(git_out(repo.path(), {"log", "--format=%H"}));
    for (std::string h; std::getline(in, h);) s.insert(h);
    return s;
  }();
  ::setenv("GIT_DIR", "/nonexistent/elsewhere", 1);  // the daemon's own GIT_DIR must not matter
  auto r = git_history_read_members(repo.path().string(), {});
  ::unsetenv("GIT_DIR");
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->unread_containers.empty()) << r->unread_containers[0].reason;
  ASSERT_EQ(r->entries.size(), 4u);
  std::set<std::string> listed;
  // The locator is the full commit hash, and the URI is that hash behind a fixed prefix. The path
  // names the .git folder, not a file of the commit.
  for (const auto& e : r->entries) {
    listed.insert(e.member->locator);
    EXPECT_EQ(e.source_uri, ".git#git-history/" + e.member->locator);
    EXPECT_EQ(e.path, repo / ".git");
    EXPECT_EQ(e.member->source_date_ms, 1700000000000u);
  }
  EXPECT_EQ(listed, hashes);
  // The first entry is the merge, because the log starts at HEAD and HEAD is the merge commit.
  const auto merge = git_history_read_member(r->entries[0]);
  ASSERT_TRUE(merge.ok());
  EXPECT_EQ(merge->text.rfind("# Merge branch 'side'\n\nCommit: ", 0), 0u);
  EXPECT_EQ(merge->text.find("Changed paths"), std::string::npos);  // a merge lists no paths
  EXPECT_NE(merge->text.find("Author: Ann Lee <ann@example.org>\nDate: 2023-11-14 22:13 UTC\n"), std::string::npos);
  // Rewritten away: a fresh run no longer lists it.
  SourceEntry gone = r->entries[0];
  // Only the locator changes; path and URI still name the real repository. A hash that the history
  // does not hold must give an error, not an empty text.
  gone.member->locator = "0000000000000000000000000000000000000000";
  EXPECT_EQ(git_history_read_member(gone).error().message(), "the commit is no longer in the history");
}

// Re-reading a member takes its text from the cache the listing filled, so
// git is not run again: with git off PATH the re-read still answers, for a
// root written with or without a trailing separator.
TEST(GitHistoryTest, ReReadsHitTheCache) {
  if (!testing::have_program("git")) GTEST_SKIP() << "git is not installed";
  tq::testing::TempDir repo;
  git(repo.path(), {"init", "-q"});
  commit_file(repo.path(), "a.txt", "a", "Only commit");
  // The written-with-separator root first, so the plain one's entry cannot
  // answer for it.
  for (const std::string& root : {repo.path().string() + "/", repo.path().string()}) {
    auto r = git_history_read_members(root, {});
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r->entries.size(), 1u) << root;
    // Copied into a string, because the setenv below may invalidate the pointer that getenv
    // returned.
    const std::string path = std::getenv("PATH");
    ::setenv("PATH", "/nonexistent", 1);
    const auto text = git_history_read_member(r->entries[0]);
    ::setenv("PATH", path.c_str(), 1);
    // Checked only after PATH is back: a failed ASSERT returns from the test at once and would
    // otherwise leave later tests without git.
    ASSERT_TRUE(text.ok()) << root << ": " << text.error().to_string();
    EXPECT_EQ(text->text.rfind("# Only commit\n", 0), 0u);
  }
}

// A folder whose history cannot be read still gives an ok result, with the reason in one unread
// container, so the caller can report it and go on. Only a root that does not exist is an error of
// the call itself.
TEST(GitHistoryTest, FailuresBecomeOneUnreadContainer) {
  tq::testing::TempDir plain;
  auto not_repo = git_history_read_members(plain.path().string(), {});
  ASSERT_TRUE(not_repo.ok());
  ASSERT_EQ(not_repo->unread_containers.size(), 1u);
  EXPECT_EQ(not_repo->unread_containers[0].source_uri, ".git");
  // Only the start of the reason is compared; what follows "fatal:" is git's own wording and may
  // differ between versions.
  EXPECT_EQ(not_repo->unread_containers[0].reason.rfind("document extraction failed: git log failed: fatal:", 0), 0u)
      << not_repo->unread_containers[0].reason;
  // PATH now names the empty temporary folder, so no git program can be found there.
  const std::string path = std::getenv("PATH");
  ::setenv("PATH", plain.path().c_str(), 1);
  auto no_git = git_history_read_members(plain.path().string(), {});
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(no_git.ok());
  EXPECT_EQ(no_git->unread_containers.at(0).reason,
            "document extraction failed: git is not on PATH, so history was not read");
  EXPECT_FALSE(git_history_read_members((plain / "missing").string(), {}).ok());
}

// One large history serves four checks: the commit limit, the output cap, the time limit, and a
// full read with the default limits.
TEST(GitHistoryTest, FastImportedHistoryCapsAndTimeOut) {
  if (!testing::have_program("git")) GTEST_SKIP() << "git is not installed";
  tq::testing::TempDir repo;
  git(repo.path(), {"init", "-q"});
  std::string stream;
  // The body's size makes the log outgrow the small cap below: 5000 commits of 400 bytes are
  // 2000000 bytes, more than 1048576.
  const std::string body(400, 'x');
  // One fast-import stream replaces 5000 separate git runs. Each `data` count must equal the bytes
  // that follow it: for commit 1 the message is 10 + 400 + 1 = 411 bytes and the content "1\n" is
  // 2. Each commit names the mark before it as its parent; the first has none, so it gets no
  // `from` line.
  for (int i = 1; i <= 5000; ++i) {
    const std::string message = "commit " + std::to_string(i) + "\n\n" + body + "\n";
    const std::string content = std::to_string(i) + "\n";
    stream += "commit refs/heads/main\nmark :" + std::to_string(i) + "\ncommitter Ann <a@x> " +
              std::to_string(1600000000 + i) + " +0000\ndata " + std::to_string(message.size()) + "\n" + message +
              (i > 1 ? "from :" + std::to_string(i - 1) + "\n" : "") + "M 644 inline f.txt\ndata " +
              std::to_string(content.size()) + "\n" + content + "\n";
  }
  // The exit code is checked because a stream that git refuses would leave a shorter history and
  // make every count below misleading.
  ASSERT_EQ(git(repo.path(), {"fast-import", "--quiet"}, stream).code, 0);
  ::setenv("TAVELQUORN_GIT_HISTORY_LIMIT", "100", 1);
  auto limited = git_history_read_members(repo.path().string(), {});
  ::unsetenv("TAVELQUORN_GIT_HISTORY_LIMIT");
  ASSERT_TRUE(limited.ok());
  // The limit is read from the environment at each call, so setting it just before is enough.
  EXPECT_EQ(limited->entries.size(), 100u);
  // Output past the cap is named as such, not as git's broken pipe.
  GitLogLimits small;
  small.stdout_cap = 1 << 20;
  auto over = git_log_command(repo.path(), 5000, small);
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().message(), "git log output is over 1 MiB, so history was not read");
  GitLogLimits no_time;
  // With no time allowed, the run must end as a timeout, whatever git has written by then.
  no_time.timeout = std::chrono::milliseconds(0);
  auto slow = git_log_command(repo.path(), 5000, no_time);
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message(), "git log took longer than 0 seconds and was stopped");
  auto all = git_log_command(repo.path(), 5000);
  ASSERT_TRUE(all.ok());
  // Every commit comes out of the parser again, so no record is lost or merged with its neighbour
  // in a long output.
  EXPECT_EQ(commit_text(*all).size(), 5000u);
}

// Covers the matcher alone first, then parsed ignore lines, then the fixed name lists. No files
// are needed, as all of these work on strings.
TEST(RepoWalkTest, GlobsAndPatterns) {
  EXPECT_TRUE(glob_match("*.pem", "server.pem"));
  EXPECT_FALSE(glob_match("*.pem", "server.PEM"));
  EXPECT_FALSE(glob_match("?", ""));
  // The first star matches nothing and the second takes "xb". In the next lines brackets are plain
  // characters, so "[ab]" matches only itself and not "a".
  EXPECT_TRUE(glob_match("a*b*c", "abxbc"));
  EXPECT_TRUE(glob_match("[ab]", "[ab]"));
  EXPECT_FALSE(glob_match("[ab]", "a"));
  EXPECT_TRUE(glob_match("\xC3\xA9?", "\xC3\xA9x"));
  // Each pair is the folder that holds the ignore file and one line of it. Lines that parse to no
  // pattern are dropped, and the order is kept because later patterns override earlier ones.
  auto patterns = [](std::vector<std::pair<std::string, std::string>> lines) {
    std::vector<IgnorePattern> out;
    for (auto& [base, line] : lines) {
      if (auto p = parse_ignore_line(line, base)) out.push_back(*p);
    }
    return out;
  };
  // The last matching pattern decides. keep.log matches both lines, so it is kept when "!keep.log"
  // comes second and ignored when the order is swapped two lines below.
  EXPECT_FALSE(is_gitignored(patterns({{"", "*.log"}, {"", "!keep.log"}}), "keep.log", false));
  EXPECT_TRUE(is_gitignored(patterns({{"", "*.log"}, {"", "!keep.log"}}), "a.log", false));
  EXPECT_TRUE(is_gitignored(patterns({{"", "!keep.log"}, {"", "*.log"}}), "keep.log", false));
  // A trailing slash limits the pattern to folders, so a plain file named cache is not ignored.
  EXPECT_TRUE(is_gitignored(patterns({{"", "cache/"}}), "cache", true));
  EXPECT_FALSE(is_gitignored(patterns({{"", "cache/"}}), "cache", false));
  // A pattern without a slash matches at any depth, and a matching parent folder takes its files
  // with it. A slash at the start or in the middle ties the pattern to its base instead, so
  // neither "/gen" nor "gen/out" matches src/gen.
  EXPECT_TRUE(is_gitignored(patterns({{"", "gen"}}), "src/gen/x.txt", false));
  EXPECT_FALSE(is_gitignored(patterns({{"", "/gen"}, {"", "gen/out"}}), "src/gen", true));
  EXPECT_TRUE(is_gitignored(patterns({{"", "/gen"}}), "gen", true));
  // A pattern reaches only what lies below its own folder: not the folder "a" itself, nor "ab/x",
  // which merely starts with the same letter.
  EXPECT_FALSE(is_gitignored(patterns({{"a", "*"}}), "a", true));
  EXPECT_FALSE(is_gitignored(patterns({{"a", "*"}}), "ab/x", false));
  EXPECT_TRUE(is_gitignored(patterns({{"a", "*"}}), "a/x", false));
  for (const char* yes : {"tmp", "x/y/tmp"}) EXPECT_TRUE(is_gitignored(patterns({{"", "**/tmp"}}), yes, true)) << yes;
  for (const char* yes : {"a/b", "a/b/c", "a"}) EXPECT_TRUE(is_gitignored(patterns({{"", "a/**"}}), yes, true)) << yes;
  // Between slashes, two stars may stand for no folder at all, as in a/b, or for several, as in
  // a/x/y/b.
  for (const char* yes : {"a/b", "a/x/y/b"}) EXPECT_TRUE(is_gitignored(patterns({{"", "a/**/b"}}), yes, true)) << yes;
  // Folder names are compared whole and without regard to case, while lock file names must match
  // in case: "Yarn.lock" is an ordinary file.
  EXPECT_TRUE(is_ignored_repo_entry("Node_Modules", true));
  EXPECT_FALSE(is_ignored_repo_entry("builds", true));
  EXPECT_TRUE(is_ignored_repo_entry("yarn.lock", false));
  EXPECT_FALSE(is_ignored_repo_entry("Yarn.lock", false));
  EXPECT_TRUE(matches_any_glob("ID_RSA"));
  // Secret names are left out in every letter case.
  for (const char* name : {"ID_RSA", "Credentials.json", "API_SECRET.txt", "Server.PEM", ".ENV.local"})
    EXPECT_TRUE(is_secret_file_name(name, false)) << name;
}

// Writes one tree, walks it, and lets git judge the same paths. Files that the fixed lists drop
// are kept apart from `files`, because git knows nothing of those lists and would disagree.
TEST(RepoWalkTest, TreeAgainstGitCheckIgnore) {
  if (!testing::have_program("git")) GTEST_SKIP() << "git is not installed";
  tq::testing::TempDir repo;
  git(repo.path(), {"init", "-q"});
  // Leading blanks belong to a pattern, so "  spaced" matches the file of exactly that name. The
  // file in docs adds rules for its own subtree and brings back docs/notes.log, which "*.log" here
  // would drop.
  testing::write_file(repo / ".gitignore", "*.log\n!keep.log\n/gen\nout/\ndocs/**/draft\n  spaced\n# comment\n");
  testing::write_file(repo / "docs/.gitignore", "*.tmp\n!notes.log\n");
  // The near misses matter most: sub/out is a file, so "out/" does not apply; src/gen is not the
  // anchored /gen; other.tmp lies outside docs, where "*.tmp" is set.
  const std::vector<std::string> files = {
      "a.txt", "B.txt", "a/b", "keep.log", "x.log", "gen/g.txt", "src/gen/h.txt", "out/o.txt", "docs/d.md",
      "docs/x.tmp", "docs/notes.log", "docs/1/draft/z.md", "docs/draft/y.md", "Makefile", "data.bin", "sub/out",
      "other.tmp", "  spaced"};
  for (const auto& f : files) testing::write_file(repo / f, "x");
  // Left out by the fixed lists whatever the ignore files say.
  for (const char* f : {".env", ".github/ci.yml", "node_modules/m.js", "Node_Modules/n.js", "Claude outputs/c.md",
                        "src/vendor/v.go", "yarn.lock", "server.pem", "my_secret_notes.txt", "aws-credentials.json",
                        "id_rsa", "logo.PNG", "lib.so", "app.exe"}) {
    testing::write_file(repo / f, "x");
  }
  testing::write_file(repo / "Yarn.lock", "x");
  for (const char* f : {"ID_RSA", "Credentials.json", "API_SECRET.txt"}) testing::write_file(repo / f, "x");
  testing::write_file(repo / "builds/b.txt", "x");
  // The link leads back to the root, so a walk that followed it would find the whole tree again
  // inside itself.
  std::filesystem::create_directory_symlink(repo.path(), repo / "loop");
  auto listing = list_repo_files(repo.path());
  ASSERT_TRUE(listing.ok());
  EXPECT_TRUE(listing->complete);
  std::vector<std::string> got;
  for (const auto& e : listing->files) got.push_back(e.source_uri);
  // Whole paths are ordered by their bytes: "B" comes before "a", and "a.txt" before "a/b" because
  // '.' is one less than '/'. Sorting each folder's names separately would put the contents of "a"
  // first.
  EXPECT_TRUE(std::is_sorted(got.begin(), got.end()));
  EXPECT_LT(std::find(got.begin(), got.end(), "B.txt"), std::find(got.begin(), got.end(), "a.txt"));
  EXPECT_LT(std::find(got.begin(), got.end(), "a.txt"), std::find(got.begin(), got.end(), "a/b"));
  for (const char* listed : {"Yarn.lock", "builds/b.txt", "data.bin", "Makefile"}) {
    EXPECT_NE(std::find(got.begin(), got.end(), listed), got.end()) << listed;
  }
  for (const char* left_out : {"ID_RSA", "Credentials.json", "API_SECRET.txt", "id_rsa", "aws-credentials.json"}) {
    EXPECT_EQ(std::find(got.begin(), got.end(), left_out), got.end()) << left_out;
  }
  // Without a private check handed in, each is left out by its name and told.
  std::vector<std::string> named;
  for (const PrivateFile& file : listing->private_files) {
    EXPECT_EQ(file.reason, kNamedLikePrivate) << file.source_uri;
    named.push_back(file.source_uri);
  }
  // In byte order, capitals come first. The .env file is absent although it was written: hidden
  // files are left out without being reported.
  EXPECT_EQ(named, (std::vector<std::string>{"API_SECRET.txt", "Credentials.json", "ID_RSA", "aws-credentials.json",
                                             "id_rsa", "my_secret_notes.txt", "server.pem"}));
  // git itself decides the files the fixed lists leave alone.
  for (const auto& f : files) {
    // check-ignore exits with 0 when a path is ignored; --no-index makes it go by the rules alone,
    // not by what is tracked. Exactly one of `ignored` and `listed` must hold, so docs/notes.log,
    // brought back by the nested file, has to be listed.
    const bool ignored = git(repo.path(), {"check-ignore", "--no-index", "-q", f}).code == 0;
    const bool listed = std::find(got.begin(), got.end(), f) != got.end();
    EXPECT_NE(ignored, listed) << f;
  }
}

// Handed a private check, the walk lists a file whose name only sounds
// private and leaves out, with the check's reason, one the check calls
// private; binary, hidden and ignored files and links are never asked
// about, whatever their names.
TEST(RepoWalkTest, NamesLikeSecretsAreJudgedByTheCheckHandedIn) {
  tq::testing::TempDir repo;
  testing::write_file(repo / ".gitignore", "*.log\n");
  struct Row {
    std::string uri;
    std::string bytes;
    bool asked;
    std::optional<std::string> reason;  // none: listed when asked
  };
  // Rows that must not be asked about still contain "KEY", so a wrong question would also show up
  // as an unexpected private file. plain.md has such bytes too, yet it is listed, because nothing
  // in its name prompts the check.
  const std::vector<Row> table = {
      {"secret-santa.md", "Names drawn for the gift swap.", true, std::nullopt},
      {"docs/credentials-policy.md", "Every password is rotated each spring.", true, std::nullopt},
      {"docs/api-secrets.md", "Where the team's vault lives.", true, std::nullopt},
      {"keys/deploy.key", "PRIVATE KEY", true, "holds a key"},
      {"old-secret.log", "PRIVATE KEY", false, std::nullopt},
      {"secret.png", "PRIVATE KEY", false, std::nullopt},
      {".secret.md", "PRIVATE KEY", false, std::nullopt},
      {"plain.md", "PRIVATE KEY", false, std::nullopt},
  };
  for (const Row& row : table) testing::write_file(repo / row.uri, row.bytes);
  std::filesystem::create_symlink(repo / "keys/deploy.key", repo / "linked-secret.md");
  std::vector<std::string> asked;
  // Returning no value means the file may be listed; a string is the reason for leaving it out.
  // The check receives the relative URI and the matching path under the root.
  auto listing = list_repo_files(repo.path(), [&](std::string_view uri, const std::filesystem::path& path) {
    asked.emplace_back(uri);
    EXPECT_EQ(path, repo / std::string(uri));
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.find("KEY") == std::string::npos ? std::nullopt : std::optional<std::string>("holds a key");
  });
  ASSERT_TRUE(listing.ok());
  std::vector<std::string> listed;
  for (const SourceEntry& e : listing->files) listed.push_back(e.source_uri);
  std::vector<std::string> want_asked, want_listed;
  std::vector<PrivateFile> want_private;
  for (const Row& row : table) {
    if (row.asked) want_asked.push_back(row.uri);
    if (row.reason) want_private.push_back(PrivateFile{row.uri, *row.reason});
    // plain.md is the one unasked row that is listed. The others, ignored, binary or hidden, must
    // appear in neither result.
    if ((row.asked && !row.reason) || row.uri == "plain.md") want_listed.push_back(row.uri);
  }
  // The order in which the check is called is not fixed by this test, so `asked` is sorted.
  // `listed` and `private_files` are compared as returned, which also pins their order.
  std::sort(asked.begin(), asked.end());
  std::sort(want_asked.begin(), want_asked.end());
  std::sort(want_listed.begin(), want_listed.end());
  std::sort(want_private.begin(), want_private.end(),
            [](const PrivateFile& a, const PrivateFile& b) { return a.source_uri < b.source_uri; });
  EXPECT_EQ(asked, want_asked);
  EXPECT_EQ(listed, want_listed);
  EXPECT_EQ(listing->private_files, want_private);
  EXPECT_TRUE(listing->complete);
}

TEST(RepoWalkTest, UnreadableFolderAndMissingRoot) {
  // Root can open a folder whatever its permissions, so the failure this test needs would not
  // happen.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  tq::testing::TempDir repo;
  testing::write_file(repo / "a.txt", "x");
  testing::write_file(repo / "locked/b.txt", "x");
  std::filesystem::permissions(repo / "locked", std::filesystem::perms::none);
  auto listing = list_repo_files(repo.path());
  // Restored before any assertion, so an early return cannot leave a locked folder behind.
  std::filesystem::permissions(repo / "locked", std::filesystem::perms::owner_all);
  ASSERT_TRUE(listing.ok());
  // An unreadable folder does not fail the walk: a.txt is still listed, and `complete` tells the
  // caller that absent files may merely be unseen.
  EXPECT_FALSE(listing->complete);
  EXPECT_EQ(listing->files.size(), 1u);
}

// An empty root is a complete listing of no files, which must stay distinct from a root that could
// not be found.
TEST(RepoWalkTest, EmptyAndMissingRoots) {
  tq::testing::TempDir repo;
  auto empty = list_repo_files(repo.path());
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->files.empty());
  EXPECT_TRUE(empty->complete);
  EXPECT_FALSE(list_repo_files(repo / "missing").ok());
}

TEST(RepoHeadTest, BranchesPackedRefsDetachedAndWorktrees) {
  if (!testing::have_program("git")) GTEST_SKIP() << "git is not installed";
  tq::testing::TempDir repo;
  git(repo.path(), {"init", "-q"});
  EXPECT_FALSE(read_git_head(repo.path()));  // no commits yet
  commit_file(repo.path(), "a.txt", "a", "First");
  const std::string head = git_out(repo.path(), {"rev-parse", "HEAD"});
  auto main = read_git_head(repo.path());
  ASSERT_TRUE(main);
  EXPECT_EQ(*main, (GitHead{head, "main"}));
  EXPECT_EQ(git_head_label(*main), "main");
  git(repo.path(), {"branch", "packed"});
  // Moves the branches out of their own files into packed-refs. The check that the loose file is
  // gone makes sure that the lookups below really go through packed-refs.
  git(repo.path(), {"pack-refs", "--all"});
  ASSERT_FALSE(std::filesystem::exists(repo / ".git/refs/heads/packed"));
  git(repo.path(), {"symbolic-ref", "HEAD", "refs/heads/packed"});
  EXPECT_EQ(read_git_head(repo.path()), (GitHead{head, "packed"}));
  // The blank after "ref:" is optional for the reader.
  testing::write_file(repo / ".git/HEAD", "ref:refs/heads/packed\n");
  EXPECT_EQ(read_git_head(repo.path()), (GitHead{head, "packed"}));
  git(repo.path(), {"checkout", "-q", "--detach"});
  auto detached = read_git_head(repo.path());
  ASSERT_TRUE(detached);
  EXPECT_FALSE(detached->branch);
  // A detached head has no branch name, so its label uses the first 12 characters of the commit.
  EXPECT_EQ(git_head_label(*detached), "HEAD@" + head.substr(0, 12));
  // Sixty-four hex digits are not accepted as a commit here, so there is no head at all rather
  // than a detached one.
  testing::write_file(repo / ".git/HEAD", std::string(64, 'a') + "\n");
  EXPECT_FALSE(read_git_head(repo.path()));
  git(repo.path(), {"checkout", "-q", "main"});
  tq::testing::TempDir outside;
  // In a worktree .git is a file pointing to a folder inside the main repository. HEAD is kept
  // there, but the branch it names is stored with the main repository's refs, so the reader has to
  // follow both. The new branch starts at the current commit, hence the same hash.
  ASSERT_EQ(git(repo.path(), {"worktree", "add", "-q", "-b", "wt", (outside / "wt").string()}).code, 0);
  auto tree = read_git_head(outside / "wt");
  ASSERT_TRUE(tree);
  EXPECT_EQ(tree->branch, "wt");
  EXPECT_EQ(tree->commit, head);
  testing::write_file(repo / "nogit/.git", "not a gitdir line\n");
  EXPECT_FALSE(find_git_dir(repo / "nogit"));
  std::filesystem::create_directories(repo / "linked");
  // The link's target is a valid git folder, so the refusal is due to the link itself.
  std::filesystem::create_directory_symlink(repo / ".git", repo / "linked/.git");
  EXPECT_FALSE(find_git_dir(repo / "linked"));
}

TEST(RepoHeadTest, PackedRefsRules) {
  tq::testing::TempDir dir;
  const std::string h = std::string(40, 'a');
  // The file holds a header, a ref, a "^" line giving the object that an annotated tag points to,
  // a line with no blank, and one more ref. Header and "^" lines are skipped.
  testing::write_file(dir / "packed-refs", "# pack-refs with: peeled\n" + h + " refs/heads/x\n^" + std::string(40, 'b') +
                                               "\nnoblank\n" + h + " refs/heads/y\n");
  EXPECT_EQ(read_packed_ref(dir.path(), "refs/heads/x"), h);
  EXPECT_EQ(read_packed_ref(dir.path(), "refs/heads/y"), std::nullopt);  // the blank-less line ends the lookup
  // A loose ref of the same name must not change the answer, as this lookup reads packed-refs
  // alone.
  testing::write_file(dir / "refs/heads/x", "ref: refs/heads/z\n");
  EXPECT_EQ(read_packed_ref(dir.path(), "refs/heads/x"), h);
}

}  // namespace
}  // namespace tq::sources
