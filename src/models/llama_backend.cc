/*
 * Brings llama.cpp up once per process, filters its log messages, and hashes model files into ids.
 * init_llama_backend installs the log callback before it starts the library, so messages from the
 * start itself already pass through llama_log_sink. The starter and the sink keep their state in
 * process-wide atomics; the hashing and hex functions keep none and work without a started
 * backend.
 */
#include "models/llama_backend.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <llama.h>
#include <openssl/evp.h>

#include "base/log.h"
#include "models/reasoning_log.h"

namespace tq::models {

namespace {

std::atomic<bool> g_mlock_warning_seen{false};
std::atomic<bool> g_keep_info_logs{false};

void llama_log_callback(ggml_log_level level, const char* text, void* /*user_data*/) {
  llama_log_sink(static_cast<int>(level), text);
}

// Null until the library has started, so a non-null pointer read with acquire also means the start
// is complete.
std::atomic<const LlamaBackend*>& backend_cell() {
  static std::atomic<const LlamaBackend*> cell{nullptr};
  return cell;
}

}  // namespace

void keep_llama_info_logs() { g_keep_info_logs.store(true, std::memory_order_relaxed); }

void llama_log_sink(int level, const char* text) {
  std::string_view message = text == nullptr ? std::string_view() : std::string_view(text);
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  if (level == GGML_LOG_LEVEL_WARN &&
      (message.find("mlock") != std::string_view::npos || message.find("VirtualLock") != std::string_view::npos)) {
    // The exchange lets one thread write the message even when several warn at once. The return
    // below sits outside this test, so repeats are dropped too, whatever keep_llama_info_logs has
    // set.
    if (!g_mlock_warning_seen.exchange(true)) {
      reasoning_log(
          std::string("MLOCK_WARNING (shown once per daemon run; later occurrences from llama.cpp this run are "
                      "suppressed): ") +
          std::string(message));
    }
    return;
  }
  // llama.cpp reports every tensor and setting it loads at info level; only
  // what needs a person's attention reaches standard error.
  if (level != GGML_LOG_LEVEL_WARN && level != GGML_LOG_LEVEL_ERROR &&
      !g_keep_info_logs.load(std::memory_order_relaxed))
    return;
  if (message.empty()) return;
  base::log_text_untagged(message);
}

Result<const LlamaBackend*, EngineError> init_llama_backend() {
  if (const LlamaBackend* ready = backend_cell().load(std::memory_order_acquire)) return ready;
  static std::mutex init_mutex;
  std::lock_guard lock(init_mutex);
  // A thread that waited on the mutex while another did the start finds the pointer here and does
  // not start the library twice.
  if (const LlamaBackend* ready = backend_cell().load(std::memory_order_acquire)) return ready;
  llama_log_set(llama_log_callback, nullptr);
  llama_backend_init();
  static const LlamaBackend backend;
  const LlamaBackend* expected = nullptr;
  if (!backend_cell().compare_exchange_strong(expected, &backend)) {
    return make_err(EngineError(EngineError::Kind::Embedding, "BACKEND was unexpectedly already set"));
  }
  return &backend;
}

Result<Sha256Digest, base::FileError> model_file_sha256(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return make_err(base::FileError::from_errno(errno, path.string()));
  EVP_MD_CTX* hash = EVP_MD_CTX_new();
  EVP_DigestInit_ex(hash, EVP_sha256(), nullptr);
  std::vector<unsigned char> block(1 << 20, 0);
  for (;;) {
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because freeing the hash or closing the file may overwrite errno.
      const int code = errno;
      EVP_MD_CTX_free(hash);
      ::close(fd);
      return make_err(base::FileError::from_errno(code, path.string()));
    }
    if (n == 0) break;
    // Only the n bytes just read are hashed: after a short read the rest of the block still holds
    // older data.
    EVP_DigestUpdate(hash, block.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(hash, digest.data(), &length);
  EVP_MD_CTX_free(hash);
  return digest;
}

std::string model_id_hex(const ModelId& id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(32);
  for (uint8_t byte : id) {
    // High half first: 0x3f gives 3, then 15, which is written as "3f".
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0f]);
  }
  return text;
}

}  // namespace tq::models
