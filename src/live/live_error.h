// The one failure value of the TavelQuorn Live client: what went wrong with
// the local files, a transfer over its size limit, a refusal by the service
// (with the service's machine-readable code), no answer at all, or a build
// without Live. Its text is what the tool layer shows the AI client; its
// error code is the tool error code. Pure values; touches nothing.
#pragma once

#include <cstdint>
#include <string>

namespace tq::live {

// The most one launch may carry, which the too-large text names.
inline constexpr uint64_t kLaunchByteLimit = 25ull * 1024 * 1024;

struct LiveError {
  enum class Kind { kFolder, kTooLarge, kApi, kUnreachable, kUnavailable };

  Kind kind = Kind::kUnreachable;
  std::string code;     // kApi: the machine-readable code ("live_...")
  std::string message;  // kFolder, kApi: the text shown; kUnreachable: the detail
  uint64_t bytes = 0;   // kTooLarge: the bytes counted or read
  uint64_t cap = 0;     // kTooLarge of a download: the cap it went over; 0 for a launch

  static LiveError folder(std::string message);
  static LiveError too_large(uint64_t bytes);
  static LiveError download_too_large(uint64_t bytes_read, uint64_t cap);
  static LiveError api(std::string code, std::string message);
  static LiveError unreachable(std::string detail);
  static LiveError unavailable();

  // The text shown: the message; "these files come to <X> MB, over the 25 MB
  // limit for one launch"; "could not reach TavelQuorn Live: <detail>"; ...
  std::string text() const;
  // "live_folder", "live_upload_too_large", the service's code,
  // "live_unreachable" or "live_unavailable".
  std::string error_code() const;

  bool operator==(const LiveError&) const = default;
};

}  // namespace tq::live
