// The folder walk runs on several threads; what it finds must not depend on
// that. Each tree here is walked by the connector walk and by a plain
// serial walk written below with std::filesystem and the same naming
// rules, and the two outcomes must agree in every field.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>

#include "common/temp_dir.h"
#include "common/unreadable_folder.h"
#include "ingest/connector_scan.h"
#include "ingest/file_ingest.h"
#include "ingest/root_files.h"
#include "ingest/vault_ignore.h"
#include "ingest/walk_rules.h"
#include "ingest_fixture.h"
#include "sources/repo_walk.h"
#include "sources/source_kind.h"

namespace tq::ingest {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// What one walk should yield, in the form expect_same_as_serial compares. The entries uris[i] and
// signatures[i] describe the same file, so both lists must be filled in one order; an empty
// signature marks a file that is listed but not ingestible. complete starts true and is only ever
// cleared.
struct Expected {
  std::vector<std::string> uris;
  std::vector<std::optional<FileSignature>> signatures;
  std::set<std::string> keep_paths;
  bool complete = true;
  std::vector<std::pair<std::string, std::string>> notes;
  std::vector<PrivateFile> private_files;
};

// A walk for one use: the constructor resolves the root and loads the filters, walk() recurses and
// fills found_ and out_, and run() sorts the result and moves it out. It keeps a reference to the
// settings, so they must outlive it. The filters are read at construction, so the tree must
// already be built by then.
class SerialWalk {
 public:
  SerialWalk(const fs::path& root, const ScanSettings& settings)
      : root_(root),
        canonical_root_(fs::canonical(root)),
        settings_(settings),
        include_names_(include_names_of(settings)),
        filters_(vault_ignore_filters(root, settings.exclude_folders)) {}

  Expected run() {
    walk(root_, "");
    // Sorts indexes instead of the pairs, comparing URIs alone, then copies URI and signature
    // together so the two lists stay in step.
    std::vector<size_t> order(found_.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return found_[a].first < found_[b].first; });
    for (size_t i : order) {
      out_.uris.push_back(found_[i].first);
      out_.signatures.push_back(found_[i].second);
    }
    std::sort(out_.notes.begin(), out_.notes.end());
    std::sort(out_.private_files.begin(), out_.private_files.end(),
              [](const PrivateFile& a, const PrivateFile& b) { return a.source_uri < b.source_uri; });
    // out_ is a member, so without the explicit move it would be copied. After this the object is
    // spent, and a second run() would not start from an empty result.
    return std::move(out_);
  }

 private:
  // A name like a secret's the check calls private, by name or by bytes.
  bool left_out_as_private(const std::string& name, const std::string& child, const fs::path& path) {
    // Only a name the rule flags gets any further, so a file with a plain name is never opened
    // here, whatever it holds. With no private_check set, the name alone is reason enough.
    if (!is_secret_file_name(name)) return false;
    std::optional<std::string> reason = std::string(kNamedLikePrivate);
    if (settings_.private_check) {
      // Asks first by path alone and reads the file only when that gives no reason. The second
      // answer is final: if it is empty too, the file counts as ordinary and nothing is recorded.
      reason = settings_.private_check(child, std::nullopt);
      if (!reason) {
        std::ifstream in(path, std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        reason = settings_.private_check(child, bytes);
      }
    }
    if (!reason) return false;
    out_.private_files.push_back(PrivateFile{child, *reason});
    return true;
  }

  bool nested(const fs::path& path) const {
    return std::any_of(settings_.nested_roots.begin(), settings_.nested_roots.end(),
                       [&](const fs::path& n) { return same_path(n, path); });
  }

  void walk(const fs::path& dir, const std::string& relative) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A folder that can't be opened clears complete but ends only this call; the caller goes on
    // with the folder's siblings.
    if (ec) {
      out_.complete = false;
      return;
    }
    for (const fs::directory_entry& entry : it) {
      const std::string name = entry.path().filename().string();
      const std::string child = relative.empty() ? name : relative + "/" + name;
      // Tested before the entry's type, so dot folders such as .obsidian are never entered.
      if (name[0] == '.') {
        if (name.size() > 7 && name.ends_with(".icloud")) {
          // Drops the leading dot and the seven characters of ".icloud", eight in all. In folder
          // a, ".notes.md.icloud" has 16 characters, so 8 are kept and "a/notes.md" goes into
          // keep_paths. The size test above keeps a file named just ".icloud" out.
          const std::string inner = name.substr(1, name.size() - 8);
          out_.keep_paths.insert(relative.empty() ? inner : relative + "/" + inner);
        }
        continue;
      }
      if (name.starts_with("~$")) continue;
      // symlink_status doesn't follow links, so a link to a folder takes the link branch and is
      // never descended into. That also keeps the recursion free of link cycles.
      const fs::file_status own = entry.symlink_status();
      if (fs::is_symlink(own)) {
        if (sources::is_ignored_repo_entry(name, false) || is_ignored(filters_, child, false)) continue;
        // status does follow the link, so a link to a folder stops here, and so does a dangling
        // one, which reports "not found" through ec instead of throwing.
        if (!fs::is_regular_file(fs::status(entry.path(), ec))) continue;
        const fs::path target = fs::canonical(entry.path(), ec);
        // Both sides are canonical, so the comparison still holds when the root itself is reached
        // through a link. The entry keeps the link's own path, not its target's.
        if (ec || !path_starts_with(target, canonical_root_)) continue;
        if (left_out_as_private(name, child, entry.path())) continue;
        found_.emplace_back(child, file_signature(entry.path()));
      } else if (fs::is_directory(own)) {
        // A folder turned away here is pruned with all below it, and complete stays as it was:
        // leaving a folder out by rule is not a failure to read it.
        if (is_skipped_dir_name(name, include_names_) || nested(entry.path()) || is_ignored(filters_, child, true))
          continue;
        walk(entry.path(), child);
      } else if (fs::is_regular_file(own)) {
        if (sources::is_ignored_repo_entry(name, false) || nested(entry.path())) continue;
        // Comes before the vault filters, so a chat export is noted even where a filter would hide
        // it, and it never becomes an entry.
        if (std::optional<std::string> chat = sources::detect_chat_export_kind(entry.path())) {
          out_.notes.emplace_back(child, *chat);
          continue;
        }
        // The order matters because left_out_as_private records what it finds: a file hidden by a
        // filter must not show up in private_files.
        if (is_ignored(filters_, child, false) || left_out_as_private(name, child, entry.path())) continue;
        const bool ingestible = is_ingestible_entry(SourceEntry{std::nullopt, child, entry.path(), root_});
        // A file that can't be ingested is still listed, with no signature, so its URI counts in
        // the comparison as well.
        found_.emplace_back(child, ingestible ? std::optional<FileSignature>(file_signature(entry.path())) : std::nullopt);
      }
    }
  }

  fs::path root_;
  fs::path canonical_root_;
  // A reference, not a copy, so the caller's settings have to live until run() returns.
  const ScanSettings& settings_;
  std::set<std::string> include_names_;
  VaultIgnoreFilters filters_;
  std::vector<std::pair<std::string, std::optional<FileSignature>>> found_;
  Expected out_;
};

// Runs both walks over the same tree, which must not change in between. The ASSERT leaves only
// this helper, so the calling test carries on after a failed scan. The label names the tree in
// each message.
void expect_same_as_serial(const fs::path& root, const ScanSettings& settings, const std::string& label) {
  const Expected expected = SerialWalk(root, settings).run();
  auto walked = scan_connector_root(root, settings);
  ASSERT_TRUE(walked.ok()) << label << ": " << walked.error().to_string();
  const ScanOutcome& outcome = *walked;
  std::vector<std::string> uris;
  for (const SourceEntry& entry : outcome.entries) {
    uris.push_back(entry.source_uri);
    // Paths are built from the root exactly as passed in, not from its canonical form, and a
    // link's entry must carry the link's path.
    EXPECT_EQ(entry.path, root / entry.source_uri) << label;
    EXPECT_EQ(entry.root, root) << label;
    EXPECT_FALSE(entry.member) << label;
  }
  // Compares order too, so the connector walk must return its entries sorted by the bytes of the
  // URI.
  EXPECT_EQ(uris, expected.uris) << label;
  EXPECT_EQ(outcome.signatures, expected.signatures) << label;
  EXPECT_EQ(outcome.keep_paths, expected.keep_paths) << label;
  EXPECT_EQ(outcome.complete, expected.complete) << label;
  // The notes are not part of the outcome; they are looked up by the root's string, so this has to
  // follow the scan of that same root.
  EXPECT_EQ(sources::walk_notes_for(root.string()), expected.notes) << label;
  EXPECT_EQ(outcome.private_files, expected.private_files) << label;
}

// build receives a root and a second folder beside it, for links that leave the root. It may also
// change the settings or name a folder to lock; an empty path means none.
struct TreeCase {
  std::string name;
  // Fills the root; may set walk settings and leave a folder to be made
  // unreadable during the walk.
  std::function<void(const fs::path& root, const fs::path& outside, ScanSettings& settings, fs::path& unreadable)> build;
};

TEST(FolderWalkTest, OutcomeEqualsASerialWalk) {
  const std::vector<TreeCase> cases = {
      {"wide",
       [](const fs::path& root, const fs::path&, ScanSettings&, fs::path&) {
         for (int i = 0; i < 400; ++i) write_file(root / ("d" + std::to_string(i)) / ("n" + std::to_string(i) + ".md"), "x");
         // The sizes run from 0 to 49 bytes, so top0.txt is an empty file.
         for (int i = 0; i < 50; ++i) write_file(root / ("top" + std::to_string(i) + ".txt"), std::string(i, 'y'));
       }},
      {"deep",
       [](const fs::path& root, const fs::path&, ScanSettings&, fs::path&) {
         fs::path at = root;
         for (int i = 0; i < 60; ++i) {
           // Each round goes one folder deeper, so the last note lies 60 levels down, and each
           // level also has a side folder to branch into.
           at /= "level" + std::to_string(i);
           write_file(at / "note.md", std::to_string(i));
           write_file(at / ("side" + std::to_string(i)) / "leaf.py", "pass");
         }
       }},
      {"names that sort across folders",
       // "a.md" < "a/..." < "a0" in byte order, though a folder's walk
       // meets them in any order.
       [](const fs::path& root, const fs::path&, ScanSettings&, fs::path&) {
         // Sorted, these run A.md, a-b.md, a.md, a/a.md, a/b.md, a/b/c.md, a0.md, ab/a.md, b/a.md.
         // The files of folder a fall between a.md and a0.md, so joining per-folder lists without
         // a final sort would give the wrong order.
         for (const char* name : {"a.md", "a/b.md", "a/b/c.md", "a0.md", "a-b.md", "a/a.md", "A.md", "b/a.md", "ab/a.md"})
           write_file(root / name, name);
       }},
      {"links inside and outside",
       [](const fs::path& root, const fs::path& outside, ScanSettings&, fs::path&) {
         write_file(root / "real/target.md", "target");
         write_file(root / "other/notes.txt", "notes");
         write_file(outside / "secret.md", "outside");
         // Of the six links, only link.md and other/relative.md lead to a regular file inside the
         // root. The others lead outside, to a folder or to nothing, and the serial walk drops
         // them.
         fs::create_symlink(root / "real/target.md", root / "link.md");
         fs::create_symlink("../real/target.md", root / "other/relative.md");
         fs::create_symlink(outside / "secret.md", root / "other/escape.md");
         fs::create_directory_symlink(root / "real", root / "dirlink");
         fs::create_directory_symlink(outside, root / "real/out");
         fs::create_symlink(root / "gone.md", root / "dangling.md");
       }},
      {"nested roots, included and excluded folders, vault filters",
       [](const fs::path& root, const fs::path&, ScanSettings& settings, fs::path&) {
         // The names below include near misses for these filters: TemplatesOld beside Templates,
         // Drafty beside Draft, and Private in capitals against the lower-case exclusion.
         write_file(root / ".obsidian/app.json", R"({"userIgnoreFilters": ["Templates/", "Draft"]})");
         for (const char* name : {"Templates/t.md", "TemplatesOld/t.md", "notes/Drafty.md", "notes/keep.md",
                                  "Private/diary.md", "keep/Private/x.md", "inner/own.md", "inner/deeper/more.md",
                                  "node_modules/pkg/x.js", "build/out.txt", "docs/api_secret.txt", "docs/guide.md"})
           write_file(root / name, "x");
         settings.nested_roots = {root / "inner"};
         settings.exclude_folders = {"private/"};
         settings.include_folders = {"node_modules"};
       }},
      {"placeholders, chat exports and other file types",
       [](const fs::path& root, const fs::path&, ScanSettings&, fs::path&) {
         // These three placeholders should give the keep paths a/notes.md, a/b/deep.txt and
         // top.md, and no entries.
         write_file(root / "a/.notes.md.icloud", "placeholder");
         write_file(root / "a/b/.deep.txt.icloud", "placeholder");
         write_file(root / ".top.md.icloud", "placeholder");
         write_file(root / "exports/conversations.json", R"([{"mapping": {}}])");
         write_file(root / "x/conversations.json", R"([{"chat_messages": []}])");
         write_file(root / "picture.bin", "not taken");
         write_file(root / "a/b/c.md", "taken");
         // Neither this nor the pipe after it may be listed. The pipe is no link, folder or
         // regular file, so it passes every branch untouched; opening it to read would block, as
         // nothing writes to it.
         write_file(root / "~$lock.docx", "office lock");
         ::mkfifo((root / "a/pipe.md").c_str(), 0600);
       }},
      {"names like secrets' in many folders, judged by their bytes",
       [](const fs::path& root, const fs::path&, ScanSettings& settings, fs::path&) {
         for (int i = 0; i < 120; ++i) {
           const fs::path folder = root / ("f" + std::to_string(i));
           // Every third folder, 40 of the 120, gets a file whose bytes give it away; the other 80
           // have the same name with harmless content.
           write_file(folder / "secret-notes.md", i % 3 == 0 ? "holds a KEY" : "ordinary words");
           write_file(folder / "plain.md", "KEY in a file with a plain name");
           // The link's name is what gets judged, but reading it yields the bytes of plain.md,
           // which hold KEY. The target itself has a plain name and stays listed.
           if (i % 10 == 0) fs::create_symlink(folder / "plain.md", folder / "link-credentials.md");
         }
         write_file(root / "server.pem", "a certificate");
         // Covers both stages: .pem is settled by path with no bytes given, anything else only
         // once the bytes arrive. The callback captures and changes nothing, so calls from several
         // threads can't disturb each other.
         settings.private_check = [](std::string_view path, std::optional<std::string_view> bytes) {
           if (path.ends_with(".pem")) return std::optional<std::string>("a key's name");
           if (bytes && bytes->find("KEY") != std::string_view::npos) return std::optional<std::string>("holds a key");
           return std::optional<std::string>();
         };
       }},
      {"an unreadable folder",
       [](const fs::path& root, const fs::path&, ScanSettings&, fs::path& unreadable) {
         for (int i = 0; i < 30; ++i) write_file(root / ("open" + std::to_string(i)) / "a.md", "x");
         write_file(root / "mid/closed/inner/b.md", "x");
         write_file(root / "mid/c.md", "x");
         // Only named here; the test locks it after the build, since the files inside have to be
         // written first. mid/c.md must still be found beside it.
         unreadable = root / "mid/closed";
       }},
  };
  for (const TreeCase& tree : cases) {
    tq::testing::TempDir dir("tq-walk");
    tq::testing::TempDir outside("tq-walk-outside");
    ScanSettings settings;
    fs::path unreadable;
    tree.build(dir.path(), outside.path(), settings, unreadable);
    if (unreadable.empty()) {
      expect_same_as_serial(dir.path(), settings, tree.name);
      continue;
    }
    // Declared after dir, so it is destroyed before dir is, and it stays in force for both scans
    // below.
    tq::testing::UnreadableFolder locked(unreadable);
    // Permissions may not bind the user running the test, root for instance. The case is then
    // skipped, as its check for an incomplete walk could not hold.
    if (!locked.holds()) {
      std::printf("%s: skipped, this machine lets the folder be read anyway\n", tree.name.c_str());
      continue;
    }
    expect_same_as_serial(dir.path(), settings, tree.name);
    auto walked = scan_connector_root(dir.path(), settings);
    ASSERT_TRUE(walked.ok());
    // Agreement alone would also pass if both walks wrongly reported a complete result, so the
    // value itself is checked here.
    EXPECT_FALSE(walked->complete) << tree.name;
  }
}

// A walk in a child process with few descriptors to spend: a tree far wider
// than that must still be listed in full.
TEST(FolderWalkTest, AWideTreeNeedsFewDescriptors) {
  tq::testing::TempDir dir("tq-walk");
  constexpr int kFolders = 300;
  for (int i = 0; i < kFolders; ++i) {
    write_file(dir / ("d" + std::to_string(i)) / "sub" / "n.md", "x");
    write_file(dir / ("d" + std::to_string(i)) / "m.md", "x");
  }
  fs::path deep = dir.path();
  for (int i = 0; i < 20; ++i) deep /= "deep";
  write_file(deep / "bottom.md", "x");

  // Plain fixed-size fields, so the child can send the struct through the pipe as raw bytes.
  struct Report {
    int ok;
    int complete;
    uint64_t entries;
  };
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The limit is set in a child because it covers the whole process and, with the hard limit
  // lowered too, can't normally be raised again. The child makes no assertions; it reports through
  // the pipe and leaves by _exit, so it never returns into the test runner.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(fds[0]);
    const rlimit low{64, 64};
    Report report{0, 0, 0};
    // If the limit can't be set, the report goes out as zeros and the parent's check of ok fails,
    // so the test can't pass without the limit.
    if (::setrlimit(RLIMIT_NOFILE, &low) == 0) {
      auto walked = scan_connector_root(dir.path(), {});
      report.ok = walked.ok() ? 1 : 0;
      if (walked.ok()) {
        report.complete = walked->complete ? 1 : 0;
        report.entries = walked->entries.size();
      }
    }
    (void)!::write(fds[1], &report, sizeof report);
    ::_exit(0);
  }
  ::close(fds[1]);
  Report report{};
  // The parent has closed its own write end, so a child that dies before writing gives end of
  // file, and got is 0 instead of a wait without end.
  const ssize_t got = ::read(fds[0], &report, sizeof report);
  ::close(fds[0]);
  int status = 0;
  // The child is reaped before the size is checked, so a missing report doesn't leave it behind as
  // a zombie.
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof report));
  EXPECT_EQ(report.ok, 1);
  EXPECT_EQ(report.complete, 1);
  // Two files in each of the 300 folders, m.md and sub/n.md, plus bottom.md: 601.
  EXPECT_EQ(report.entries, 2u * kFolders + 1);
}

// Folders removed while walks run: every walk succeeds and lists only files
// that were there, once each, in order.
TEST(FolderWalkTest, FoldersRemovedDuringTheWalkNeverFailIt) {
  tq::testing::TempDir dir("tq-walk");
  constexpr int kFolders = 200;
  std::set<std::string> made;
  for (int i = 0; i < kFolders; ++i) {
    for (const char* leaf : {"a.md", "inner/b.md", "inner/deeper/c.md"}) {
      const std::string uri = "d" + std::to_string(i) + "/" + leaf;
      write_file(dir / uri, "x");
      made.insert(uri);
    }
  }
  write_file(dir / "stays.md", "x");
  made.insert("stays.md");

  std::atomic<bool> removing{true};
  std::thread remover([&] {
    for (int i = 0; i < kFolders; ++i) {
      std::error_code ec;
      // With the error code, a failed removal doesn't throw; an exception leaving the thread's
      // function would end the whole process.
      fs::remove_all(dir / ("d" + std::to_string(i)), ec);
    }
    removing = false;
  });
  int walks = 0;
  // The body runs before the flag is tested, so there is at least one walk even if the remover
  // finishes first.
  do {
    auto walked = scan_connector_root(dir.path(), {});
    ASSERT_TRUE(walked.ok()) << walked.error().to_string();
    ++walks;
    std::vector<std::string> uris;
    for (const SourceEntry& entry : walked->entries) {
      // Checks against what was ever made, not what still exists, since a file may vanish right
      // after it was listed.
      EXPECT_TRUE(made.count(entry.source_uri)) << entry.source_uri;
      uris.push_back(entry.source_uri);
    }
    EXPECT_TRUE(std::is_sorted(uris.begin(), uris.end()));
    // Finds equal neighbours only, which is enough to rule out duplicates because the list was
    // just checked to be sorted. The binary search below relies on the same order.
    EXPECT_EQ(std::adjacent_find(uris.begin(), uris.end()), uris.end());
    EXPECT_EQ(walked->signatures.size(), uris.size());
    EXPECT_TRUE(std::binary_search(uris.begin(), uris.end(), "stays.md"));
  } while (removing);
  // Joined before the last scan, so that one sees a tree at rest, where only stays.md, outside the
  // removed folders, is left.
  remover.join();
  auto after = scan_connector_root(dir.path(), {});
  ASSERT_TRUE(after.ok());
  ASSERT_EQ(after->entries.size(), 1u);
  EXPECT_EQ(after->entries[0].source_uri, "stays.md");
  EXPECT_GE(walks, 1);
}

}  // namespace
}  // namespace tq::ingest
