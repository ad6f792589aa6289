/*
 * Runs curl to fetch a model into a partial file, checks the result and renames it over the model
 * path. The address and the expected size and digest are checked before anything is spawned, so a
 * source that cannot be verified never reaches the network. After curl exits, the cheap size check
 * comes before the hash of the whole file. The model path itself is touched only by the final
 * rename, so a failure before it leaves an existing model as it was.
 */
#include "models/model_download.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/text.h"
#include "models/llama_backend.h"
#include "platform/child_process.h"

namespace tq::models {

namespace {

// Limits what is kept of curl's stderr, not how much is read.
constexpr size_t kStderrCap = 16 * 1024;

// What curl said, at most the cap, for the failure message.
std::string read_capped(platform::UniqueFd& fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Past the cap the bytes are dropped but reading goes on: a child whose pipe fills up would
    // block on its next write and never exit.
    if (out.size() < kStderrCap) out.append(buffer, std::min(static_cast<size_t>(n), kStderrCap - out.size()));
  }
  fd.reset();
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// High nibble first, in lower case: 0x3f gives "3f", so a 32-byte digest gives the 64 characters
// the caller requires of the expected value.
std::string hex_of(const Sha256Digest& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t byte : digest) {
    out.push_back(kDigits[byte >> 4]);
    out.push_back(kDigits[byte & 15]);
  }
  return out;
}

}  // namespace

bool acceptable_download_address(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size() || !base::equals_ignore_ascii_case(url.substr(0, kScheme.size()), kScheme)) {
    return false;
  }
  // The bytes are compared as unsigned: as negative chars, those from 0x80 up would count as
  // control characters. They pass here and are left to the UTF-8 check.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return base::is_valid_utf8(url);
}

Status<std::string> download_verified_model_file(const ReasoningModelSource& source,
                                                 const std::filesystem::path& model_path,
                                                 const DownloadOptions& options) {
  if (!acceptable_download_address(source.url)) {
    return make_err("the " + source.short_label + " download address is not an https address: \"" + source.url + "\"");
  }
  if (source.size == 0 || source.sha256_hex.size() != 64) {
    return make_err("the " + source.short_label + " source has no expected size and SHA-256 to check against");
  }
  const std::filesystem::path partial = partial_download_path(model_path, source.short_label);
  platform::SpawnOptions spawn;
  spawn.program = options.curl;
  // The value "-" after --continue-at makes curl work out the resume offset from the length of the
  // partial file.
  spawn.args = {"--silent", "--show-error", "--fail", "--location", "--proto", "=https", "--proto-redir", "=https",
                "--retry", std::to_string(options.retries), "--continue-at", "-", "--max-filesize",
                std::to_string(source.size), "--max-time", std::to_string(options.time_cap.count()), "--output",
                partial.string(), "--url", source.url};
  spawn.stdin_redirect = platform::StdioRedirect::null();
  spawn.stdout_redirect = platform::StdioRedirect::null();
  spawn.stderr_redirect = platform::StdioRedirect::pipe();
  auto child = platform::spawn_process(spawn);
  if (!child.ok()) return make_err("could not run " + options.curl.string() + ": " + child.error().message);
  // Stderr is drained to its end before the wait; waiting first could deadlock with a child
  // blocked on a full pipe.
  const std::string said = read_capped(child->stderr_pipe());
  auto status = child->wait();
  if (!status.ok()) return make_err("could not wait for curl: " + status.error().message);
  if (!status->success()) {
    return make_err("curl failed (" + status->describe() + ")" + (said.empty() ? "" : ": " + said));
  }

  std::error_code ec;
  const uint64_t size = std::filesystem::file_size(partial, ec);
  if (ec) return make_err("the download is missing: " + ec.message());
  if (size != source.size) {
    // Only an oversized file is removed. With 1000 bytes expected, a partial file of 600 stays for
    // the next attempt to resume, while one of 1200 could never be resumed to the right length.
    if (size > source.size) std::filesystem::remove(partial, ec);
    return make_err("the download has " + std::to_string(size) + " bytes, not the expected " +
                    std::to_string(source.size));
  }
  auto digest = model_file_sha256(partial);
  if (!digest.ok()) return make_err("could not read the download: " + digest.error().message());
  // The expected digest is lowered because hex_of writes lower case, so a catalogue value in
  // capitals still matches.
  if (hex_of(*digest) != base::ascii_lower(source.sha256_hex)) {
    // A complete file with the wrong content cannot be resumed into the right one.
    std::filesystem::remove(partial, ec);
    return make_err("the download's SHA-256 " + hex_of(*digest) + " does not match the expected " + source.sha256_hex);
  }
  std::filesystem::rename(partial, model_path, ec);
  if (ec) return make_err(move_verified_download_error(ec.message()));
  return {};
}

}  // namespace tq::models
