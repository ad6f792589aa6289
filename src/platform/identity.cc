/*
 * Answers from the kernel and the environment who this process is and which programs run beside
 * it. Paths of running programs come from one place, read_link() on a /proc exe link:
 * current_program_path() reports a failed read as an error, while process_exe_path() turns it into
 * an empty optional, which process_program_name() and parent_program_path() pass on. No state is
 * kept, so each call asks again.
 */
#include "platform/identity.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

namespace tq::platform {
namespace {

// readlink() of a /proc link into a string, growing the buffer as needed.
Result<std::filesystem::path, PlatformError> read_link(const std::string& link) {
  std::string buffer(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (n < 0) return make_err(last_os_error());
    // readlink() cuts a long target without saying so and adds no terminator, so a completely
    // filled buffer may hold a cut path. A 256-byte result is read again into 512 bytes, and so on
    // up to 65536.
    if (static_cast<size_t>(n) < buffer.size()) {
      buffer.resize(static_cast<size_t>(n));
      return std::filesystem::path(buffer);
    }
    if (buffer.size() >= (1u << 16)) return make_err(os_error(ENAMETOOLONG));
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

uid_t current_uid() { return ::geteuid(); }

std::string current_user_id_text() { return std::to_string(::geteuid()); }

Result<std::filesystem::path, PlatformError> current_program_path() {
  return read_link("/proc/self/exe");
}

std::filesystem::path sibling_program_path(const std::filesystem::path& program, std::string_view name) {
  std::filesystem::path sibling = program;
  sibling.replace_filename(std::filesystem::path(std::string(name)));
  return sibling;
}

Result<std::filesystem::path, PlatformError> program_beside_this_one(std::string_view name) {
  TQ_ASSIGN_OR_RETURN(std::filesystem::path program, current_program_path());
  return sibling_program_path(program, name);
}

std::optional<std::filesystem::path> process_exe_path(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto path = read_link("/proc/" + std::to_string(pid) + "/exe");
  if (!path.ok() || path->empty()) return std::nullopt;
  return std::move(path).value();
}

std::optional<std::string> process_program_name(pid_t pid) {
  const std::optional<std::filesystem::path> path = process_exe_path(pid);
  if (!path) return std::nullopt;
  std::string name = path->filename().string();
  constexpr std::string_view kGone = " (deleted)";
  // A file name of "tq (deleted)" loses its last 10 bytes and becomes "tq".
  if (name.ends_with(kGone)) name.resize(name.size() - kGone.size());
  return name;
}

pid_t parent_process_id() { return ::getppid(); }

std::optional<std::filesystem::path> parent_program_path() { return process_exe_path(::getppid()); }

std::string computer_name() {
  constexpr size_t kLongest = 100;
  auto trimmed = [](std::string text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
  };
  std::string name;
  for (const char* variable : {"COMPUTERNAME", "HOSTNAME"}) {
    if (const char* value = std::getenv(variable); value && *value) {
      name = value;
      break;
    }
  }
  if (name.empty()) {
    std::ifstream file("/etc/hostname");
    std::string line;
    if (std::getline(file, line)) name = trimmed(line);
  }
  if (name.empty()) {
    // One byte less than the buffer is offered, so the name stays zero-terminated even when it is
    // cut.
    char host[256] = {};
    if (::gethostname(host, sizeof(host) - 1) == 0) name = host;
  }
  if (name.size() > kLongest) {
    // name[cut] is the first byte dropped: if a two-byte character fills bytes 99 and 100, byte
    // 100 is a continuation byte and the cut moves back to 99.
    size_t cut = kLongest;  // never inside a UTF-8 sequence
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
  }
  return name.empty() ? "This computer" : name;
}

}  // namespace tq::platform
