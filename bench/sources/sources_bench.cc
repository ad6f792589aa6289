// Figures of the source readers, each beside its comparison measured in the
// same run on the same machine:
//   mailbox indexing MB/s on a 250 MB mbox        vs  grep -c '^From '
//   PDF pages/s (helper process and in process)   vs  pdftotext
//   repository walk files/s on 100,000 files      vs  git ls-files
//   peak memory reading a 256 MiB ChatGPT export  vs  the file's size and Python's json.load
// Usage: tq_bench_sources [work folder]   (default: a folder under /tmp, removed at the end)
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sources/chatgpt_export.h"
#include "sources/kind_readers.h"
#include "sources/pdf_text.h"
#include "pdf_parser.h"
#include "sources/repo_walk.h"

// Handed to posix_spawnp so that the child programs run with this process's environment.
extern char** environ;

namespace fs = std::filesystem;
using namespace tq::sources;

namespace {

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The defaults stand for a program that never started; code is also -1 when a signal ended it.
// peak_kib holds ru_maxrss, which Linux gives in KiB.
struct Run {
  int code = -1;
  double seconds = 0;
  long peak_kib = 0;
  std::string out;
};

// Runs argv (no shell), its standard output captured; wall time and peak RSS.
Run run(const std::vector<std::string>& argv, const std::string& stdout_file = {}) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With a file given, `out` stays empty. The child still inherits the pipe's write end, so the
  // read loop below waits for its exit in both cases.
  if (stdout_file.empty()) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, stdout_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  // posix_spawnp wants mutable, null-terminated char pointers, so they point into this copy, which
  // has to outlive the call.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  // The clock starts before the spawn, so process start-up counts in every comparison figure.
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  Run result;
  if (::posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), environ) != 0) return result;
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  char buffer[65536];
  // End of file arrives only because the parent has closed its own write end first. Reading comes
  // before the wait, since a child that fills the pipe would block and never exit.
  for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) result.out.append(buffer, static_cast<size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  // wait4 reports the usage of this one child, so a larger program run earlier does not raise its
  // peak.
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  result.seconds = seconds_since(start);
  result.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.peak_kib = usage.ru_maxrss;
  return result;
}

// Settings whose folder walk lists every regular file under the root, with no ignore rules. URIs
// are relative to the root with forward slashes, so the mailbox below becomes "big.mbox".
ScanSettings plain_walk() {
  ScanSettings s;
  s.folder_walk = [](std::string_view root_text, const ScanSettings&) -> tq::EngineResult<WalkResult> {
    WalkResult r;
    for (const auto& e : fs::recursive_directory_iterator(root_text)) {
      if (!e.is_regular_file()) continue;
      SourceEntry entry;
      entry.source_uri = fs::relative(e.path(), root_text).generic_string();
      entry.path = e.path();
      r.entries.push_back(std::move(entry));
    }
    return r;
  };
  return s;
}

// Printed at the start and end of a full run, so that a change in load during the measurements
// shows. If the load cannot be read, zeros are printed.
void machine_line() {
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("machine: %u cores, load average %.2f %.2f %.2f\n", std::thread::hardware_concurrency(), load[0], load[1],
              load[2]);
}

void mailbox_figure(const fs::path& work) {
  const fs::path root = work / "mail";
  fs::create_directories(root);
  const fs::path box = root / "big.mbox";
  {
    std::ofstream out(box, std::ios::binary);
    std::string body;
    for (int line = 0; line < 60; ++line) body += "Lorem ipsum dolor sit amet, consectetur adipiscing elit, sed do eiusmod.\n";
    uint64_t written = 0;
    // A message takes about 4.6 kB, which makes about 55,000 of them. Only the separator lines
    // begin with "From " and a space, as the header has a colon, so grep's count should equal the
    // number of messages written.
    for (int i = 0; written < 250ull * 1000 * 1000; ++i) {
      std::string m = "From sender@example.org Mon Jan  1 10:00:00 2024\nMessage-ID: <m" + std::to_string(i) +
                      "@example.org>\nFrom: Sender <sender@example.org>\nTo: you@example.org\nSubject: Message " +
                      std::to_string(i) + "\nDate: Mon, 1 Jan 2024 10:00:00 +0000\n\n" + body + "\n";
      out << m;
      written += m.size();
    }
  }
  // The block above has closed the stream, so the size covers everything written.
  const double mb = static_cast<double>(fs::file_size(box)) / 1e6;
  // One warm-up read so both sides start from the page cache.
  run({"cat", box.string()}, "/dev/null");
  auto start = std::chrono::steady_clock::now();
  auto members = mail_read_members(root.string(), plain_walk());
  const double ours = seconds_since(start);
  start = std::chrono::steady_clock::now();
  // Same folder, nothing changed in between: this times a repeated scan, not a first one.
  auto again = mail_read_members(root.string(), plain_walk());
  const double cached = seconds_since(start);
  const Run grep = run({"grep", "-c", "^From ", box.string()});
  // A failed read shows up as 0 messages.
  std::printf("mailbox indexing: %.0f MB, %zu messages: %.1f MB/s (%.2f s); unchanged re-scan %.3f s\n", mb,
              members.ok() ? members->entries.size() : 0, mb / ours, ours, cached);
  std::printf("  comparison grep -c '^From ': %.1f MB/s (%.2f s, count %s)\n", mb / grep.seconds, grep.seconds,
              grep.out.substr(0, grep.out.find('\n')).c_str());
  fs::remove_all(root);
}

void pdf_figure(const fs::path& work, const fs::path& helper) {
  const fs::path source = "/usr/share/doc/libtasn1-doc/libtasn1.pdf";
  if (!fs::exists(source)) {
    std::printf("pdf: skipped (%s is not installed)\n", source.c_str());
    return;
  }
  const fs::path big = work / "big.pdf";
  std::vector<std::string> args = {"qpdf", "--empty", "--pages"};
  // Naming the same document 20 times makes qpdf join 20 copies of its pages, enough work to time.
  for (int i = 0; i < 20; ++i) args.push_back(source.string());
  args.push_back("--");
  args.push_back(big.string());
  run(args);
  // The file is loaded before the clocks start, so neither of our two timings includes reading it,
  // while pdftotext's does.
  std::ifstream in(big, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  const std::string bytes = s.str();
  const Run info = run({"pdfinfo", big.string()});
  // atoi skips the blanks that pdfinfo puts after "Pages:".
  const int pages = std::atoi(info.out.substr(info.out.find("Pages:") + 6).c_str());
  auto start = std::chrono::steady_clock::now();
  auto text = extract_pdf_text_with_helper(bytes, helper, {});
  const double helper_s = seconds_since(start);
  start = std::chrono::steady_clock::now();
  auto inproc = extract_pdf_text_in_process(bytes);
  const double inproc_s = seconds_since(start);
  // The "-" sends the text to standard output, so pdftotext's time includes passing it through the
  // pipe.
  const Run poppler = run({"pdftotext", big.string(), "-"});
  std::printf("pdf text: %d pages: %.0f pages/s through the helper process (%.2f s, %s), %.0f pages/s in process\n",
              pages, pages / helper_s, helper_s, text.ok() ? "ok" : text.error().message().c_str(), pages / inproc_s);
  std::printf("  comparison pdftotext: %.0f pages/s (%.2f s)\n", pages / poppler.seconds, poppler.seconds);
}

void walk_figure(const fs::path& work) {
  const fs::path repo = work / "repo";
  fs::create_directories(repo);
  for (int d = 0; d < 1000; ++d) {
    const fs::path dir = repo / ("dir" + std::to_string(d));
    fs::create_directories(dir);
    // Each temporary stream closes at the end of its statement, so descriptors do not pile up over
    // the 100,000 files.
    for (int f = 0; f < 100; ++f) std::ofstream(dir / ("file" + std::to_string(f) + ".txt")) << "x";
  }
  // The patterns match none of the generated files: they give the walk rules to test without
  // shortening the list.
  std::ofstream(repo / ".gitignore") << "*.log\nbuild/\n";
  run({"git", "-C", repo.string(), "init", "-q"});
  // Staging fills the index, which is all that ls-files reads; no commit is needed.
  run({"git", "-C", repo.string(), "add", "-A"});
  auto start = std::chrono::steady_clock::now();
  auto listing = list_repo_files(repo);
  const double ours = seconds_since(start);
  const size_t files = listing.ok() ? listing->files.size() : 0;
  // The listings are written beside the repository, not in it, where --others would pick them up
  // as untracked files.
  const Run git = run({"git", "-C", repo.string(), "ls-files"}, (work / "ls-files.txt").string());
  const Run others = run({"git", "-C", repo.string(), "ls-files", "--others", "--exclude-standard", "--cached"},
                         (work / "ls-files-others.txt").string());
  std::printf("repository walk: %zu files: %.0f files/s (%.2f s)\n", files, files / ours, ours);
  // Both git rates divide the file count of our own walk, so the rates differ by time alone.
  std::printf("  comparison git ls-files (index only): %.0f files/s (%.2f s); with a working-tree scan: %.0f files/s (%.2f s)\n",
              files / git.seconds, git.seconds, files / others.seconds, others.seconds);
  fs::remove_all(repo);
}

// `self` is the path of this program, which is started again as a child so that the peak memory is
// that of reading the export, without what the earlier figures used.
void chatgpt_figure(const fs::path& work, const char* self) {
  const fs::path root = work / "chatgpt";
  fs::create_directories(root);
  const fs::path file = root / "conversations.json";
  {
    std::ofstream out(file, std::ios::binary);
    out << "[";
    uint64_t written = 1;
    const std::string text(900, 'w');
    // A conversation takes about 10 kB, so passing 250 MiB needs roughly 26,000 of them.
    for (int c = 0; written < 250ull * 1024 * 1024; ++c) {
      std::string conv = std::string(c ? "," : "") + "{\"conversation_id\":\"c" + std::to_string(c) +
                         "\",\"title\":\"T\",\"create_time\":1700000000,\"current_node\":\"n9\",\"mapping\":{";
      for (int n = 0; n < 10; ++n) {
        // Each message names the one before as its parent and n0 has none, so following parents
        // from current_node, n9, reaches all ten. The comma goes before every item but the first,
        // which keeps the JSON valid.
        conv += std::string(n ? "," : "") + "\"n" + std::to_string(n) + "\":{\"parent\":" +
                (n ? "\"n" + std::to_string(n - 1) + "\"" : std::string("null")) +
                ",\"message\":{\"author\":{\"role\":\"" + (n % 2 ? "assistant" : "user") +
                "\"},\"content\":{\"content_type\":\"text\",\"parts\":[\"" + text + "\"]}}}";
      }
      conv += "}}";
      out << conv;
      written += conv.size();
    }
    out << "]";
  }
  const double mib = static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0);
  const Run ours = run({self, "--read-chatgpt", root.string()});
  // json.load keeps the whole parsed document in memory, and the peak also includes the
  // interpreter.
  const Run python = run({"/usr/bin/python3", "-c", "import json,sys; json.load(open(sys.argv[1]))", file.string()});
  std::printf("chatgpt export: %.0f MiB file: peak memory %.0f MiB (%.2f s, %s)\n", mib, ours.peak_kib / 1024.0,
              ours.seconds, ours.out.c_str());
  std::printf("  comparison: the file itself %.0f MiB; Python json.load peak %.0f MiB (%.2f s)\n", mib,
              python.peak_kib / 1024.0, python.seconds);
  fs::remove_all(root);
}

}  // namespace

int main(int argc, char** argv) {
  // The child's mode, started by chatgpt_figure. It has to return before the work folder and the
  // figures below, or the child would run the whole benchmark again.
  if (argc == 3 && std::string(argv[1]) == "--read-chatgpt") {
    auto result = chatgpt_read_members(argv[2], ScanSettings{});
    // No line feed, because the parent prints this text inside its own line.
    std::printf("%zu members", result.ok() ? result->entries.size() : 0);
    return result.ok() ? 0 : 1;
  }
  // A folder named by the caller is kept at the end, with the joined PDF and the git listings
  // still in it.
  const bool own_folder = argc < 2;
  const fs::path work = own_folder ? fs::temp_directory_path() / ("tq-bench-sources-" + std::to_string(::getpid())) : fs::path(argv[1]);
  fs::create_directories(work);
  std::error_code ec;
  // The link names the running binary however it was started, so the child run does not depend on
  // argv[0].
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // The helper is looked up beside this program's folder: /b/bench/x leads to
  // /b/bin/tavelquorn_pdf_text.
  const fs::path helper = self.parent_path().parent_path() / "bin" / "tavelquorn_pdf_text";
  machine_line();
  mailbox_figure(work);
  pdf_figure(work, helper);
  walk_figure(work);
  chatgpt_figure(work, self.c_str());
  machine_line();
  if (own_folder) fs::remove_all(work);
  return 0;
}
