/*
 * Adapts `private_file_reason` to the connector walk's callback shape, copying the reason's text
 * into an owned string and returning nothing when there is none.
 */
#include "handlers/live/walk_private_check.h"

#include "handlers/live/published_files.h"

namespace tq::handlers {

sources::PrivateFileCheck walk_private_check() {
  return [](std::string_view path, std::optional<std::string_view> bytes) -> std::optional<std::string> {
    if (std::optional<std::string_view> why = private_file_reason({path, bytes})) return std::string(*why);
    return std::nullopt;
  };
}

}  // namespace tq::handlers
