/*
 * Downloads a model file from the first source that delivers exactly the expected bytes. For each
 * source, provision_reasoning_model checks the address, lets run_curl fill a partial file in one
 * or more attempts, and hands that file to verify_and_place, which alone gives it the model's
 * name. A failed curl run leaves the partial file for the next attempt to resume, while a wrong
 * size or hash deletes it. Helpers return a message on failure and nothing on success, and the
 * last message ends up in the Failed status.
 */
#include "reasoning/provisioning.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <thread>

#include "base/atomic_file.h"
#include "base/text.h"
#include "platform/child_process.h"
#include "ranking/text_units.h"

namespace tq::reasoning {

namespace {

using models::ProvisionFailed;
using models::ProvisionInProgress;
using models::ProvisionReady;
using models::ReasoningModelSource;

// Too large for a thread's stack, so file_sha256_hex keeps its buffer in a vector.
constexpr size_t kHashBlock = 4 * 1024 * 1024;
// Limits what is kept of curl's messages, not what is read.
constexpr size_t kStderrCap = 64 * 1024;

std::string error_text(const std::error_code& ec) { return base::os_error_text(ec.value()); }

// What curl wrote to standard error, at most the cap, as UTF-8 with
// ill-formed sequences replaced, trimmed.
std::string read_stderr(platform::UniqueFd& fd) {
  std::string bytes;
  char buffer[4096];
  // Reads to the end of the stream even after the cap is reached, because curl would block on a
  // full pipe if nobody emptied it. With 65,000 bytes kept, a read of 4,096 adds only 536. A read
  // error other than EINTR ends the loop with what has arrived so far.
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (bytes.size() < kStderrCap) bytes.append(buffer, std::min(static_cast<size_t>(n), kStderrCap - bytes.size()));
  }
  fd.reset();
  return std::string(ranking::trim_space(fts::utf8_lossy(bytes)));
}

// One curl run; the failure message, or none on exit code 0.
std::optional<std::string> run_curl(const ReasoningModelSource& source, const std::filesystem::path& partial,
                                    const ProvisionOptions& options) {
  platform::SpawnOptions spawn;
  spawn.program = options.curl;
  spawn.args = curl_arguments(source, partial, options);
  spawn.stdin_redirect = platform::StdioRedirect::null();
  spawn.stdout_redirect = platform::StdioRedirect::null();
  spawn.stderr_redirect = platform::StdioRedirect::pipe();
  auto child = platform::spawn_process(spawn);
  if (!child.ok()) return "failed to run curl: " + child.error().message;
  // Must come before wait(): a child stuck writing to a full pipe would not exit, and the wait
  // would not return.
  const std::string said = read_stderr(child->stderr_pipe());
  auto status = child->wait();
  if (!status.ok()) return "failed to run curl: " + status.error().message;
  if (status->success()) return std::nullopt;
  std::string how;
  if (status->kind == platform::ExitStatus::Kind::kExited) {
    // An HTTP error under --fail, for example, reads "curl exited with exit code: 22: " and then
    // curl's own message.
    how = "exit code: " + std::to_string(status->code);
  } else {
    how = status->describe();
  }
  return "curl exited with " + how + ": " + said;
}

// The checks after a successful run; the failure message, or none when the
// file is in place.
std::optional<std::string> verify_and_place(const ReasoningModelSource& source, const std::filesystem::path& partial,
                                            const std::filesystem::path& model_path) {
  std::error_code ec;
  // The size comes first because it is cheap, while the hash reads the whole file.
  const uint64_t size = std::filesystem::file_size(partial, ec);
  if (ec) return "couldn't stat download: " + error_text(ec);
  if (size != source.size) {
    // A partial file of the wrong size has to go, or the next run would resume from it. The
    // removal's own error is ignored.
    std::filesystem::remove(partial, ec);
    return "downloaded file is " + std::to_string(size) + " bytes, expected exactly " + std::to_string(source.size);
  }
  std::string hash_error;
  const std::optional<std::string> digest = file_sha256_hex(partial, &hash_error);
  if (!digest) return "couldn't hash download: " + hash_error;
  if (!base::equals_ignore_ascii_case(*digest, source.sha256_hex)) {
    std::filesystem::remove(partial, ec);
    return "checksum mismatch: downloaded file hashes to " + *digest + ", expected " + source.sha256_hex;
  }
  // The data is flushed before the rename, so that a crash cannot leave the final name on a file
  // whose contents never reached the disk.
  const int fd = ::open(partial.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return "couldn't reopen download to fsync it: " + base::os_error_text(errno);
  const int synced = ::fsync(fd);
  // Saved at once, since close() may overwrite errno.
  const int sync_errno = errno;
  ::close(fd);
  if (synced != 0) return "couldn't fsync download: " + base::os_error_text(sync_errno);
  std::filesystem::rename(partial, model_path, ec);
  if (ec) return models::move_verified_download_error(error_text(ec));
  return std::nullopt;
}

}  // namespace

std::vector<std::string> curl_arguments(const ReasoningModelSource& source, const std::filesystem::path& partial,
                                        const ProvisionOptions& options) {
  // --fail keeps an HTTP error page from being stored as the model, and --show-error brings back
  // the messages --silent would hide, which read_stderr collects. "--continue-at -" takes the
  // resume offset from the size of the output file. With curl's 3 retries inside each of the
  // default 3 attempts, one source can see up to 3 x 4 = 12 transfers.
  std::vector<std::string> args = {"--fail",        "--silent", "--show-error",   "--location", "--proto", "=https",
                                   "--proto-redir", "=https",   "--max-redirs",   "3",          "--continue-at",
                                   "-",             "--retry",  "3",              "--retry-delay", "5",
                                   "--max-filesize", std::to_string(source.size), "--max-time", "3600"};
  if (options.ca_file) {
    args.push_back("--cacert");
    args.push_back(options.ca_file->string());
  }
  args.push_back("--output");
  args.push_back(partial.string());
  // The address is a setting: --url keeps it from ever reading as an option.
  args.push_back("--url");
  args.push_back(source.url);
  return args;
}

// On failure the message is written through `error`, which therefore must not be null.
std::optional<std::string> file_sha256_hex(const std::filesystem::path& path, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = base::os_error_text(errno);
    return std::nullopt;
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<unsigned char> buffer(kHashBlock);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *error = base::os_error_text(errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.data(), static_cast<size_t>(n));
  }
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: the byte 0xA7 becomes "a7", and the 32 bytes of a SHA-256 become 64 digits.
    hex.push_back(kDigits[digest[i] >> 4]);
    hex.push_back(kDigits[digest[i] & 15]);
  }
  return hex;
}

void provision_reasoning_model(const std::filesystem::path& model_path, models::ProvisionStatus& status,
                               const std::vector<ReasoningModelSource>& sources, const ProvisionOptions& options) {
  const std::filesystem::path folder = model_path.parent_path();
  // A bare file name has an empty parent path, so there is no folder to create.
  if (!folder.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
      status.set(ProvisionFailed{"couldn't create " + folder.string() + ": " + error_text(ec)});
      return;
    }
  }
  std::string last_error;
  for (const ReasoningModelSource& source : sources) {
    status.set(ProvisionInProgress{"downloading from " + source.label});
    const std::filesystem::path partial = models::partial_download_path(model_path, source.short_label);
    if (!models::acceptable_download_address(source.url)) {
      last_error = source.label + ": the download address is not an https address: \"" + source.url + "\"";
      continue;
    }
    bool downloaded = false;
    // The pause falls between attempts, not after the last: 3 attempts with 10 seconds each wait
    // 20 seconds in all. With 0 attempts the source is skipped without a message.
    for (uint32_t attempt = 1; attempt <= options.attempts_per_source; ++attempt) {
      const std::optional<std::string> failed = run_curl(source, partial, options);
      if (!failed) {
        downloaded = true;
        break;
      }
      last_error = source.label + ": " + *failed;
      if (attempt < options.attempts_per_source) std::this_thread::sleep_for(options.pause_between_attempts);
    }
    if (!downloaded) continue;
    status.set(ProvisionInProgress{"verifying " + source.label});
    // A file that fails here is not fetched again from the same source; the next source takes
    // over.
    if (const std::optional<std::string> failed = verify_and_place(source, partial, model_path)) {
      last_error = source.label + ": " + *failed;
      continue;
    }
    // Flushing the folder makes the rename itself survive a crash.
    base::fsync_dir(folder.empty() ? std::filesystem::path(".") : folder);
    for (const ReasoningModelSource& other : sources) {
      // This source's partial file has already become the model; what other sources left behind is
      // of no more use.
      if (other.short_label == source.short_label) continue;
      std::error_code ignored;
      std::filesystem::remove(models::partial_download_path(model_path, other.short_label), ignored);
    }
    status.set(ProvisionReady{});
    return;
  }
  // Only the latest failure is quoted, since each one overwrites last_error. With no sources the
  // parentheses stay empty.
  status.set(ProvisionFailed{"every configured source failed to download or verify (" + last_error +
                             "); will retry automatically, with backoff"});
}

}  // namespace tq::reasoning
