/*
 * Supplies the source reader tests with their inputs and with the programs they need. Archives are
 * written to a temporary file and read back as bytes, and child programs run with piped input and
 * captured output. The Office fixtures build on that: they check for soffice, run it once per
 * document, and share the results between processes through a cache folder guarded by a lock.
 * Within one process the outcome is kept after the first call, even when it is none. A plain
 * folder walk for scan settings completes the set.
 */
#include "test_files.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "common/temp_dir.h"
#include "platform/file_lock.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tq::sources::testing {

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  // A bare file name has an empty parent path, and then there is no folder to create.
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string make_zip(const std::vector<std::pair<std::string, std::string>>& entries) {
  const std::filesystem::path dir = tq::testing::process_temp_dir("tq-sources", "zip");
  // Numbers the archives z1.zip, z2.zip and so on, so each call in this process gets a file of its
  // own.
  static int counter = 0;
  const std::filesystem::path path = dir / ("z" + std::to_string(++counter) + ".zip");
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // Sources must stay alive until zip_close; keep copies.
  std::vector<std::string> keep;
  // Without the reserve, a growing vector would move its strings. Short ones keep their bytes
  // inside the string object, so the pointers already given to libzip would dangle.
  keep.reserve(entries.size());
  for (const auto& [name, data] : entries) {
    keep.push_back(data);
    // The final 0 tells libzip not to free the buffer; the bytes still belong to keep.
    zip_source_t* src = zip_source_buffer(z, keep.back().data(), keep.back().size(), 0);
    zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  }
  // libzip reads the sources and writes the archive during this call, so the file can be read back
  // only afterwards.
  zip_close(z);
  std::string bytes = file_text(path);
  std::filesystem::remove(path);
  return bytes;
}

// Looks in three fixed folders and not along PATH, so a program installed elsewhere counts as
// missing.
bool have_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    if (::access((std::string(dir) + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Starts argv[0] through PATH, feeds it the input and collects its standard output until the end;
// standard error stays the caller's. The code remains -1 when the pipes or the program can't be
// set up, or when a signal ends the child. argv must not be empty.
RunResult run(const std::vector<std::string>& argv, const std::string& input,
              const std::map<std::string, std::string>& env) {
  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps these descriptors out of other children, which office_fixtures starts from
  // several threads at once. A stray copy of a write end would hold the pipe open and its reader
  // would wait on. The copies made by dup2 lose the flag, so the child keeps 0 and 1.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    // Inherited entries that env replaces are left out, so a name such as HOME appears once, with
    // the new value.
    if (env.count(key) == 0) env_text.push_back(entry);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  // Pointers are taken after env_text is complete, since adding to it could move the strings.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  // The parent also gives up the child's pipe ends. If it kept out_pipe[1], the read loop below
  // would never see the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  RunResult result;
  if (rc != 0) {
    ::close(in_pipe[1]);
    ::close(out_pipe[0]);
    return result;
  }
  // Input is written on a thread of its own while this one reads. Otherwise a child that fills its
  // output pipe before taking all its input would block, and the parent with it. Closing the pipe
  // afterwards gives the child its end of input.
  std::thread feeder([&] {
    size_t done = 0;
    while (done < input.size()) {
      const ssize_t n = ::write(in_pipe[1], input.data() + done, input.size() - done);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(in_pipe[1]);
  });
  char buf[65536];
  for (ssize_t n; (n = ::read(out_pipe[0], buf, sizeof buf)) > 0;) result.out.append(buf, static_cast<size_t>(n));
  ::close(out_pipe[0]);
  // The thread uses input and in_pipe by reference, so it must finish before this function
  // returns.
  feeder.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::filesystem::path data_dir() { return std::filesystem::path(TQ_SOURCE_DIR) / "tests/sources/data"; }

std::optional<std::filesystem::path> office_fixtures() {
  // CTest runs every case in a process of its own: the conversions are kept
  // in the build folder (each test program's temporary folder is its own
  // and goes with it), named after the sources' content, made once and
  // reused by every process of the run (made aside, then renamed into
  // place). The cases that need them start side by side, so one converts
  // while the others wait at a lock: LibreOffice costs each seconds.
  static std::once_flag once;
  static std::optional<std::filesystem::path> folder;
  // A return in here ends the one attempt: folder stays empty, and later calls in this process
  // give none without trying again.
  std::call_once(once, [] {
    if (!have_program("soffice")) return;
    struct Conversion {
      const char* source;
      const char* format;
      const char* output;
    };
    const Conversion conversions[] = {{"document.fodt", "docx", "document.docx"},
                                      {"deck.fodp", "pptx", "deck.pptx"},
                                      {"workbook.fods", "xlsx", "workbook.xlsx"}};
    std::string sources;
    // The content is hashed into the folder name, so an edited document leads to a new conversion
    // instead of a stale one.
    for (const Conversion& c : conversions) sources += file_text(data_dir() / c.source);
    const std::filesystem::path shared =
        std::filesystem::path(TQ_TEST_CACHE_DIR) /
        ("tq-sources-office-" + std::to_string(std::hash<std::string>{}(sources)) + "-" + std::to_string(::getuid()));
    auto complete = [&](const std::filesystem::path& dir) {
      for (const Conversion& c : conversions) {
        if (!std::filesystem::exists(dir / c.output)) return false;
      }
      return true;
    };
    std::filesystem::create_directories(shared.parent_path());
    auto converting = platform::lock_file_waiting(shared.parent_path() / "tq-sources-office.lock");
    // Checked after the lock is taken, so a process that had to wait finds the finished folder and
    // skips the conversion.
    if (complete(shared)) {
      folder = shared;
      return;
    }
    const std::filesystem::path dir = tq::testing::process_temp_dir("tq-sources", "office");
    std::vector<std::thread> runs;
    int n = 0;
    for (const Conversion& c : conversions) {
      // Parallel soffice processes need a profile each, because LibreOffice ties a running
      // instance to its profile.
      const std::string profile = (dir / ("profile" + std::to_string(++n))).string();
      // Captures by copy, since the profile text ends with the loop step while the thread goes on.
      // The exit code is ignored; the check for the output files decides.
      runs.emplace_back([=] {
        run({"soffice", "-env:UserInstallation=file://" + profile, "--headless", "--convert-to", c.format,
             "--outdir", dir.string(), (data_dir() / c.source).string()},
            "", {{"HOME", profile}});
      });
    }
    for (auto& t : runs) t.join();
    if (!complete(dir)) return;
    // Lies beside the final folder so that the rename stays within one file system. The files are
    // copied because the temporary folder may be on another, and the process id keeps the name
    // distinct.
    const std::filesystem::path made = shared.parent_path() / (shared.filename().string() + "." + std::to_string(::getpid()));
    std::filesystem::create_directories(made);
    for (const Conversion& c : conversions) std::filesystem::copy_file(dir / c.output, made / c.output);
    std::error_code ec;
    std::filesystem::rename(made, shared, ec);
    if (ec) std::filesystem::remove_all(made, ec);  // another process was first
    folder = complete(shared) ? shared : dir;
  });
  return folder;
}

}  // namespace tq::sources::testing

namespace tq::sources::testing {

ScanSettings walk_settings(std::vector<std::string> kind_options) {
  ScanSettings s;
  s.kind_options = std::move(kind_options);
  s.folder_walk = [](std::string_view root_text, const ScanSettings&) -> EngineResult<WalkResult> {
    const std::filesystem::path root(root_text);
    std::error_code ec;
    std::filesystem::recursive_directory_iterator it(root, ec), end;
    // A root that can't be opened gives an error that names it, not an empty listing.
    if (ec) return make_err(EngineError::io(IoError::from_os(ec.value(), root.string())));
    WalkResult result;
    for (; it != end; it.increment(ec)) {
      if (ec) {
        result.complete = false;
        break;
      }
      if (!it->is_regular_file()) continue;
      SourceEntry e;
      e.source_uri = std::filesystem::relative(it->path(), root).generic_string();
      e.path = it->path();
      e.root = root;
      result.entries.push_back(std::move(e));
    }
    // Directory iteration has no defined order; sorting gives the tests the same list each time.
    std::sort(result.entries.begin(), result.entries.end(),
              [](const SourceEntry& a, const SourceEntry& b) { return a.source_uri < b.source_uri; });
    return result;
  };
  return s;
}

}  // namespace tq::sources::testing
