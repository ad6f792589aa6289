// Peak memory of launching a 100 MB folder (400 files: 60% text, 40%
// binary that travels as base64), each case in a child process of its own
// so its peak is its own: collecting the folder, collecting and sending it
// through the client (each file cleared by the daemon's outgoing check,
// the JSON body streamed one file at a time) to a
// loopback HTTP server in this program that reads and drops the body, and
// the collection with the JSON body then built whole, as a JSON library
// would before sending it. Measured in the same run: the floor (the folder's bytes held once)
// and a collection under the launch tool's 25 MiB limit, which stops
// early. Figures are growth over an idle child. The folder goes under
// $TQ_BENCH_DIR (default: the current folder). Run by hand; not in CI.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include "handlers/live/published_files.h"
#include "live/launch_body.h"
#include "live/live_client.h"

namespace {

namespace fs = std::filesystem;
using namespace tq::live;

constexpr int kFiles = 400;
constexpr size_t kFileBytes = 250'000;  // 400 x 250 kB = 100 MB

fs::path bench_folder() {
  const char* env = std::getenv("TQ_BENCH_DIR");
  return (env && *env ? fs::path(env) : fs::path(".")) / "tq-bench-launch-100mb";
}

void build_folder(const fs::path& dir) {
  if (fs::exists(dir / "index.html")) return;
  fs::create_directories(dir / "assets");
  std::mt19937_64 random(5);
  for (int i = 0; i < kFiles; ++i) {
    const bool binary = i % 5 < 2;
    std::string bytes(kFileBytes, '\0');
    for (char& c : bytes) c = binary ? static_cast<char>(random()) : static_cast<char>('a' + random() % 26);
    const fs::path name = i == 0 ? dir / "index.html"
                                 : dir / "assets" / (std::to_string(i) + (binary ? ".png" : ".css"));
    std::ofstream(name, std::ios::binary) << bytes;
  }
}

// A loopback HTTP server that reads each request, drops its body and
// answers a launch reply.
class DropServer {
 public:
  DropServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 4);
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
    thread_.detach();
  }
  int port() const { return port_; }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      std::string head;
      char buffer[65536];
      size_t length = 0;
      size_t read_body = 0;
      for (;;) {
        const ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        if (length == 0 && head.find("\r\n\r\n") == std::string::npos) {
          head.append(buffer, static_cast<size_t>(n));
          const size_t end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          const size_t at = head.find("Content-Length: ");
          length = at == std::string::npos ? 0 : std::stoull(head.substr(at + 16));
          read_body = head.size() - end - 4;
        } else {
          read_body += static_cast<size_t>(n);
        }
        if (read_body >= length) break;
      }
      const std::string body =
          R"({"first_launch":true,"project_id":"p","name":"n","slug":"s","url":"u","version":1,"files":1,)"
          R"("total_bytes":1,"status":"live","summary":"ok"})";
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
      (void)::write(client, reply.data(), reply.size());
      ::close(client);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Peak resident memory (kB) of a child that runs `work`.
long peak_kb(const std::function<bool()>& work) {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(work() ? 0 : 1);
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

}  // namespace

int main() {
  const fs::path folder = bench_folder();
  build_folder(folder);
  DropServer server;
  const LiveConfig config{"http://127.0.0.1:" + std::to_string(server.port()), "bench-token", false};
  // The daemon's own outgoing check, so the streamed launch pays for the
  // judging of every file as the launch tool's does.
  LiveClientOptions options;
  options.outgoing_check = [](std::string_view name, std::string_view bytes) -> std::optional<std::string> {
    if (auto why = tq::handlers::private_file_reason({name, bytes})) return std::string(*why);
    return std::nullopt;
  };
  const uint64_t big_limit = 128ull << 20;

  const long idle = peak_kb([] { return true; });
  const long floor = peak_kb([&] {
    std::vector<std::string> held;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      held.emplace_back(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return !held.empty();
  });
  const long collect = peak_kb([&] { return collect_launch_folder(folder, big_limit).ok(); });
  const long refused = peak_kb([&] {
    auto got = collect_launch_folder(folder, kLaunchByteLimit);
    return !got.ok() && got.error().kind == LiveError::Kind::kTooLarge;
  });
  uint64_t content_bytes = 0;
  {
    auto got = collect_launch_folder(folder, big_limit);
    if (!got.ok()) {
      std::fprintf(stderr, "collect failed: %s\n", got.error().text().c_str());
      return 1;
    }
    for (const UploadFile& f : got->files) content_bytes += f.content.size();
  }
  const auto started = std::chrono::steady_clock::now();
  const long streamed = peak_kb([&] {
    auto got = collect_launch_folder(folder, big_limit);
    if (!got.ok()) return false;
    const LiveClient client(options);
    auto cleared = client.clear_files(std::move(got->files));
    if (!cleared.ok()) return false;
    return client.launch(config, "bench", "folder", *cleared, true).ok();
  });
  const double streamed_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const long whole_body = peak_kb([&] {
    auto got = collect_launch_folder(folder, big_limit);
    if (!got.ok()) return false;
    LaunchBody body("bench", "folder", got->files, true);
    // The body as one JSON text, as a JSON library builds it before sending.
    const std::string text = body.text();
    return text.size() == body.size();
  });

  double load[3] = {0, 0, 0};
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = -1;
    std::fclose(f);
  }
  std::printf("machine: %u cores, load %.2f %.2f %.2f\n", std::thread::hardware_concurrency(), load[0], load[1],
              load[2]);
  std::printf("folder: %d files, %.1f MB on disk, %.1f MB as sent (text as is, binary as base64)\n", kFiles,
              kFiles * kFileBytes / 1e6, content_bytes / 1e6);
  auto row = [&](const char* what, long kb) {
    std::printf("%-58s %8.1f MB\n", what, kb < 0 ? -1.0 : (kb - idle) / 1024.0);
  };
  row("floor: the folder's bytes read and held once", floor);
  row("collect_launch_folder (limit 128 MiB)", collect);
  row("collect under the 25 MiB launch limit (refused early)", refused);
  row("collect + launch, body streamed one file at a time", streamed);
  row("collect + the body built whole as one JSON text", whole_body);
  std::printf("streamed launch took %.2f s (including the collection)\n", streamed_s);
  return 0;
}
