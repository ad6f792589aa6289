/*
 * Builds the failure values of the Live client and later turns them into the text and the error
 * code that are shown. Each factory sets the kind and the fields that kind needs and leaves the
 * rest at their defaults; text() and error_code() then choose by kind which fields to read.
 */
#include "live/live_error.h"

#include <fmt/core.h>

namespace tq::live {
namespace {

constexpr double kMiB = 1024.0 * 1024.0;

}  // namespace

LiveError LiveError::folder(std::string message) {
  LiveError e;
  e.kind = Kind::kFolder;
  e.message = std::move(message);
  return e;
}

LiveError LiveError::too_large(uint64_t bytes) {
  LiveError e;
  e.kind = Kind::kTooLarge;
  e.bytes = bytes;
  return e;
}

LiveError LiveError::download_too_large(uint64_t bytes_read, uint64_t cap) {
  // Keeps the kind of an oversized launch, so both give the same error code. Only a non-zero cap
  // makes text() speak of a download; a cap of 0 would read as a launch.
  LiveError e = too_large(bytes_read);
  e.cap = cap;
  return e;
}

LiveError LiveError::api(std::string code, std::string message) {
  LiveError e;
  e.kind = Kind::kApi;
  e.code = std::move(code);
  e.message = std::move(message);
  return e;
}

LiveError LiveError::unreachable(std::string detail) {
  LiveError e;
  e.kind = Kind::kUnreachable;
  e.message = std::move(detail);
  return e;
}

LiveError LiveError::unavailable() {
  LiveError e;
  e.kind = Kind::kUnavailable;
  return e;
}

std::string LiveError::text() const {
  switch (kind) {
    case Kind::kFolder:
    case Kind::kApi:
      return message;
    case Kind::kTooLarge:
      // A cap of 100 * 1024 * 1024 prints as "100" and one of 256 * 1024 as "0.25", since {:g}
      // drops trailing zeros.
      if (cap != 0) return fmt::format("this file is over the {:g} MB limit for one download", cap / kMiB);
      return fmt::format("these files come to {:.1f} MB, over the {} MB limit for one launch", bytes / kMiB,
                         kLaunchByteLimit / (1024 * 1024));
    case Kind::kUnreachable:
      return "could not reach TavelQuorn Live: " + message;
    case Kind::kUnavailable:
      return "this build of TavelQuorn does not include TavelQuorn Live";
  }
  // Reached only when kind holds a value outside its enumerators; each of them returned above.
  return message;
}

std::string LiveError::error_code() const {
  switch (kind) {
    case Kind::kFolder: return "live_folder";
    case Kind::kTooLarge: return "live_upload_too_large";
    case Kind::kApi: return code;
    case Kind::kUnreachable: return "live_unreachable";
    case Kind::kUnavailable: return "live_unavailable";
  }
  return code;
}

}  // namespace tq::live
