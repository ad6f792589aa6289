/*
 * Runs `git log` for a repository, splits its NUL-separated output into one short text per commit,
 * and lists these as members. The listing stores the texts in a process-wide cache under the
 * repository's path. Reading a member looks there first and runs git again only when the commit is
 * not cached. While git runs, two threads drain its output pipes and the calling thread polls for
 * its exit until a deadline. The format string given to git and the splitting in the parser must
 * agree on the number of fields.
 */
#include "sources/git_history.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "base/text.h"
#include "base/time.h"
#include "sources/git_pipes.h"
#include "fts/utf8.h"
#include "models/text_pieces.h"
#include "platform/child_process.h"
#include "sources/kind_readers.h"
#include "sources/member_helpers.h"
#include "sources/member_ids.h"

// POSIX leaves the declaration of this variable to the program.
extern char** environ;

namespace tq::sources {

namespace {

constexpr std::string_view kGitHistorySlug = "git-history";
constexpr size_t kBodyCapBytes = 65536;
constexpr size_t kPathsShown = 200;

// The first match in PATH order wins. Empty PATH parts, which a shell takes as the current
// directory, are skipped. Folders usually carry the execute bit too, so access alone would accept
// a folder named like the program.
std::optional<std::filesystem::path> find_on_path(std::string_view program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  while (true) {
    const size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    if (!dir.empty()) {
      std::filesystem::path candidate = std::filesystem::path(dir) / program;
      if (::access(candidate.c_str(), X_OK) == 0 && !std::filesystem::is_directory(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

// The dropped variables could point git at another repository, index, object store or
// configuration, so that `-C root` would no longer decide what is read. GIT_CONFIG_NOSYSTEM is
// dropped as well before it is appended, which leaves exactly one entry for it.
std::vector<std::string> git_environment() {
  static constexpr std::string_view kRemoved[] = {
      "GIT_DIR",         "GIT_WORK_TREE",        "GIT_INDEX_FILE",
      "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT", "GIT_COMMON_DIR",
      "GIT_OBJECT_DIRECTORY", "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE",
      "GIT_CEILING_DIRECTORIES", "GIT_EXTERNAL_DIFF", "GIT_PAGER"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const std::string_view name = entry.substr(0, entry.find('='));
    bool removed = name == "GIT_CONFIG_NOSYSTEM";
    for (std::string_view r : kRemoved) removed = removed || name == r;
    if (!removed) env.emplace_back(entry);
  }
  env.emplace_back("GIT_CONFIG_NOSYSTEM=1");
  return env;
}

// What one pipe reader thread leaves behind.
struct PipeRead {
  std::mutex mutex;
  bool done = false;
  // Empty until the reader thread has finished. git_log_command reads it without the lock, which
  // is sound only after joining that thread.
  std::optional<IoResult<std::string>> result;
};

// The thread holds its own reference to the state, so a caller that gives up can detach it and
// return while the thread still has somewhere to write. The lambda is mutable because the
// descriptor is moved out of its capture.
std::shared_ptr<PipeRead> start_reader(platform::UniqueFd pipe, uint64_t cap, std::thread& thread) {
  auto state = std::make_shared<PipeRead>();
  thread = std::thread([state, fd = std::move(pipe), cap]() mutable {
    IoResult<std::string> read = read_git_pipe(std::move(fd), cap);
    std::lock_guard lock(state->mutex);
    state->result = std::move(read);
    state->done = true;
  });
  return state;
}

// Works in UTC and drops the seconds: 90061000 ms is day 1 plus 3661 seconds, written "1970-01-02
// 01:01".
std::string format_commit_date(uint64_t ms) {
  const uint64_t seconds = ms / 1000;
  const base::CivilDate d = base::civil_from_days(static_cast<int64_t>(seconds / 86400));
  const uint64_t of_day = seconds % 86400;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02u %02u:%02u", static_cast<long long>(d.year), d.month, d.day,
                static_cast<unsigned>(of_day / 3600), static_cast<unsigned>(of_day % 3600 / 60));
  return buf;
}

// There is no upper length, so both 40-digit SHA-1 and 64-digit SHA-256 names pass.
bool is_hex_hash(std::string_view hash) {
  if (hash.size() < 7) return false;
  for (char c : hash) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Steps back over continuation bytes, so a character across the cap is dropped whole: with a cap
// of 65536 and a three-byte character starting at 65535, the cut falls at 65535.
std::string_view cut_at_boundary(std::string_view text, size_t cap) {
  if (text.size() <= cap) return text;
  size_t end = cap;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

using CommitTexts = std::map<std::string, std::string>;

// The mutex guards the map only. The texts are shared and const, so a reader can go on using them
// after unlocking, even when a new listing replaces the entry.
struct HistoryCache {
  std::mutex mutex;
  std::map<std::filesystem::path, std::shared_ptr<const CommitTexts>> roots;
};

// The cache is never deleted, so it stays usable while static objects are destroyed at exit.
HistoryCache& history_cache() {
  static HistoryCache* cache = new HistoryCache();
  return *cache;
}

// The repository a member's container names, the one key of the cache: the
// listing and the re-read must find the same entry however the root was
// written (with or without a trailing separator).
std::filesystem::path repository_of(std::filesystem::path container) {
  // "/repo/.git", "/repo/" and "/repo" all give "/repo". The root folder "/" has no relative part
  // and is left as it is.
  if (container.filename() == ".git") container = container.parent_path();
  if (!container.has_filename() && container.has_relative_path()) container = container.parent_path();
  return container;
}

}  // namespace

// An unset, invalid, unparsable or zero value falls back to the default, so the count handed to
// git is at least 1.
uint64_t git_history_limit() {
  const char* raw = std::getenv("TAVELQUORN_GIT_HISTORY_LIMIT");
  if (raw == nullptr || !base::is_valid_utf8(raw)) return 5000;
  const auto value = parse_plus_decimal(base::trim_unicode_space(raw));
  return value && *value > 0 ? *value : 5000;
}

// Starts git, drains both pipes in threads and polls for the exit. Failures are reported in a
// fixed order: deadline, read error on standard output, output over the cap, then git's own exit
// status with its error text.
EngineResult<std::string> git_log_command(const std::filesystem::path& root, uint64_t count,
                                          const GitLogLimits& limits) {
  const auto git = find_on_path("git");
  if (!git) return make_err(document_error("git is not on PATH, so history was not read"));
  platform::ignore_sigpipe();
  platform::SpawnOptions options;
  options.program = *git;
  // The format writes seven NULs per commit, and commit_text steps by seven, so a field added here
  // must be added there too. `--name-only` prints the paths after the last NUL. With
  // `--no-renames` a renamed file shows under both its old and its new path. The options against
  // external diffs, text conversion and fsmonitor keep the repository's configuration from having
  // git run other programs.
  options.args = {"-C", root.string(), "-c", "core.quotepath=off", "-c", "log.showSignature=false", "-c",
                  "core.fsmonitor=false", "log", "--no-color", "--no-show-signature", "--no-ext-diff",
                  "--no-textconv", "--no-renames", "--name-only", "-n" + std::to_string(count),
                  "--format=%x00%H%x00%an%x00%ae%x00%at%x00%s%x00%b%x00"};
  options.env = git_environment();
  options.stdin_redirect = platform::StdioRedirect::null();
  options.stdout_redirect = platform::StdioRedirect::pipe();
  options.stderr_redirect = platform::StdioRedirect::pipe();
  auto child = platform::spawn_process(options);
  if (!child.ok()) {
    // The program can disappear between the PATH lookup and the start, which then gives the same
    // message as not finding it.
    if (child.error().code == ENOENT) return make_err(document_error("git is not on PATH, so history was not read"));
    return make_err(EngineError::io(IoError::from_os(child.error().code, "starting git")));
  }
  std::thread out_thread;
  std::thread err_thread;
  // Both pipes have to be drained while git runs: a full pipe would block git on a write, and it
  // would then sit there until the deadline.
  auto out = start_reader(std::move(child->stdout_pipe()), limits.stdout_cap, out_thread);
  auto err = start_reader(std::move(child->stderr_pipe()), limits.stderr_cap, err_thread);
  const auto deadline = std::chrono::steady_clock::now() + limits.timeout;
  std::optional<platform::ExitStatus> status;
  while (true) {
    auto polled = child->try_wait();
    if (!polled.ok()) {
      (void)child->kill();
      out_thread.detach();
      err_thread.detach();
      return make_err(EngineError::io(IoError::from_os(polled.error().code, "waiting for git")));
    }
    // The exit is looked at before the deadline, so a git that ended during the last sleep still
    // counts as finished.
    if (polled->has_value()) {
      status = **polled;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      (void)child->kill();
      (void)child->wait();
      // The readers end once git's pipes close; nothing waits for them.
      out_thread.detach();
      err_thread.detach();
      return make_err(document_error("git log took longer than " +
                                     std::to_string(limits.timeout.count() / 1000) + " seconds and was stopped"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Joining makes the results complete and visible to this thread; they are read below without the
  // lock.
  out_thread.join();
  err_thread.join();
  if (!out->result->ok()) return make_err(EngineError::io(out->result->error()));
  std::string output = std::move(*out->result).value();
  // Output past the cap is reported as such whatever git's exit code: the
  // reader closed the pipe at the cap, so git itself then fails on a write.
  if (output.size() > limits.stdout_cap) {
    // The shift turns bytes into MiB: 268435456 >> 20 is 256.
    return make_err(document_error("git log output is over " + std::to_string(limits.stdout_cap >> 20) +
                                   " MiB, so history was not read"));
  }
  if (!status->success()) {
    // If standard error could not be read, the failure is still reported, only without git's text.
    std::string errors = err->result->ok() ? fts::utf8_lossy(err->result->value()) : std::string();
    return make_err(document_error("git log failed: " + std::string(base::trim_unicode_space(errors))));
  }
  return fts::utf8_lossy(output);
}

// Cuts the output at each NUL and keeps views into it, copying only when a commit's text is built.
// A group whose first field is no hash is left out.
std::vector<GitCommit> commit_text(std::string_view output) {
  std::vector<std::string_view> pieces;
  for (size_t start = 0;;) {
    const size_t nul = output.find('\0', start);
    if (nul == std::string_view::npos) {
      pieces.push_back(output.substr(start));
      break;
    }
    pieces.push_back(output.substr(start, nul - start));
    start = nul + 1;
  }
  std::vector<GitCommit> commits;
  if (pieces.size() < 2) return commits;
  // The piece before the first NUL is empty, so the first commit takes pieces 1 to 7 and the
  // second starts at 8. The last piece of each group is the path block, which runs up to the NUL
  // that opens the next commit.
  for (size_t at = 1; at < pieces.size(); at += 7) {
    // Output that ends early gives empty fields here instead of an access past the end.
    auto piece = [&](size_t k) { return at + k < pieces.size() ? pieces[at + k] : std::string_view(); };
    const std::string_view hash = base::trim_unicode_space(piece(0));
    if (!is_hex_hash(hash)) continue;
    const std::string_view name = base::trim_unicode_space(piece(1));
    const std::string_view email = base::trim_unicode_space(piece(2));
    const auto seconds = parse_plus_decimal(base::trim_unicode_space(piece(3)));
    const std::string_view subject = base::trim_unicode_space(piece(4));
    const std::string_view body = cut_at_boundary(base::trim_unicode_space(piece(5)), kBodyCapBytes);
    std::vector<std::string_view> paths;
    const std::string_view block = piece(6);
    for (size_t start = 0; start <= block.size();) {
      const size_t lf = block.find('\n', start);
      const std::string_view line = base::trim_unicode_space(block.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start));
      if (!line.empty()) paths.push_back(line);
      if (lf == std::string_view::npos) break;
      start = lf + 1;
    }
    GitCommit commit;
    // The bound keeps the conversion to milliseconds from wrapping. A commit with a missing or
    // larger time is kept without a date, and its text then has no "Date:" line.
    if (seconds && *seconds <= UINT64_MAX / 1000) commit.source_date_ms = *seconds * 1000;
    commit.hash = std::string(hash);
    std::string& text = commit.text;
    text.append("# ").append(subject.empty() ? std::string_view("(no subject)") : subject).append("\n\n");
    text.append("Commit: ").append(hash.substr(0, 12)).append("\n");
    text.append("Author: ").append(name).append(" <").append(email).append(">\n");
    if (commit.source_date_ms) text.append("Date: ").append(format_commit_date(*commit.source_date_ms)).append(" UTC\n");
    if (!body.empty()) text.append("\n").append(models::escape_heading_marks(body)).append("\n");
    if (!paths.empty()) {
      text.append("\nChanged paths:\n");
      for (size_t i = 0; i < paths.size() && i < kPathsShown; ++i) text.append("- ").append(paths[i]).append("\n");
      // With 203 paths, 200 are listed and the last line reads "- and 3 more".
      if (paths.size() > kPathsShown) {
        text.append("- and ").append(std::to_string(paths.size() - kPathsShown)).append(" more\n");
      }
    }
    commits.push_back(std::move(commit));
  }
  return commits;
}

// A root that cannot be listed is an error, but a failing git is not: the result then has no
// entries and names ".git" as unread with the reason, and the cache keeps what it held for the
// repository.
EngineResult<WalkResult> git_history_read_members(std::string_view root_text, const ScanSettings&) {
  const std::filesystem::path root(root_text);
  std::error_code ec;
  // Opened only for its error code, so an unreadable root is reported before git is started.
  std::filesystem::directory_iterator listing(root, ec);
  if (ec) return make_err(EngineError::io(IoError::from_os(ec.value(), "listing " + root.string())));
  const std::filesystem::path dot_git = root / ".git";
  // `.git` may be a folder or, in a linked worktree, a file. Without one, as in a bare repository,
  // the root itself is the container.
  const std::filesystem::path container = std::filesystem::exists(dot_git, ec) ? dot_git : root;
  WalkResult result;
  auto output = git_log_command(root, git_history_limit());
  if (!output.ok()) {
    result.unread_containers.push_back(UnreadContainer{".git", output.error().to_string()});
    return result;
  }
  result.container_bytes = output->size();
  auto texts = std::make_shared<CommitTexts>();
  for (GitCommit& commit : commit_text(*output)) {
    MemberInfo info;
    info.source_date_ms = commit.source_date_ms;
    info.member_id = safe_name_component(commit.hash);
    // The locator is the unchanged hash because it is the key into the cached texts; the member id
    // goes through safe_name_component.
    info.locator = commit.hash;
    info.object_type = "commit";
    info.kind = kGitHistorySlug;
    SourceEntry entry = container_member_uri(".git", container, std::move(info));
    entry.root = root;
    result.entries.push_back(std::move(entry));
    (*texts)[commit.hash] = std::move(commit.text);
  }
  HistoryCache& cache = history_cache();
  // Taken only after git has finished, so a slow listing does not hold up readers. The
  // repository's whole map is replaced, which drops commits no longer listed.
  std::lock_guard lock(cache.mutex);
  cache.roots[repository_of(container)] = std::move(texts);
  return result;
}

EngineResult<MemberContent> git_history_read_member(const SourceEntry& entry) {
  const std::filesystem::path root = repository_of(entry.path);
  const std::string locator = entry.member ? entry.member->locator : std::string();
  std::shared_ptr<const CommitTexts> texts;
  {
    HistoryCache& cache = history_cache();
    std::lock_guard lock(cache.mutex);
    const auto it = cache.roots.find(root);
    // Copying the pointer under the lock keeps these texts alive for the lookup below.
    if (it != cache.roots.end()) texts = it->second;
  }
  std::string text;
  if (texts && texts->count(locator)) {
    text = texts->at(locator);
  } else {
    // The fresh log has the same commit limit as a listing, so a commit pushed beyond it by newer
    // ones is not found either. Its texts are not put into the cache.
    TQ_ASSIGN_OR_RETURN(std::string output, git_log_command(root, git_history_limit()));
    bool found = false;
    for (GitCommit& commit : commit_text(output)) {
      if (commit.hash == locator) {
        text = std::move(commit.text);
        found = true;
        break;
      }
    }
    if (!found) return make_err(document_error("the commit is no longer in the history"));
  }
  TQ_TRY(check_member_size(text.size()));
  MemberContent content;
  // The copy has to come before the move on the next line, which leaves `text` without its
  // content.
  content.raw = text;
  content.text = std::move(text);
  return content;
}

}  // namespace tq::sources
