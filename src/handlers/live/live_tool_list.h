// The hosted-site service's own MCP tools as this daemon lists them: the
// descriptors read from the service's tools/list reply, kept only when an
// MCP client can use them (a tool name, an object input schema) and cut to
// sizes no client should have to carry, and the process's one cached list,
// which belongs to the settings it was fetched with. Pure values and a
// mutex-guarded slot; no requests.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

#include "live/live_settings.h"
#include "mcp/rpc.h"

namespace tq::handlers {

// Caps on what the service may put into this daemon's tools/list answer.
inline constexpr size_t kLiveToolCountCap = 64;
inline constexpr size_t kLiveToolNameCap = 64;
inline constexpr size_t kLiveToolTitleCap = 200;
inline constexpr size_t kLiveToolDescriptionCap = 2048;
// A descriptor (schemas included) longer than this as JSON text is dropped.
inline constexpr size_t kLiveToolDescriptorCap = 32 * 1024;

// The tools of a tools/list reply ({"result": {"tools": [...]}}), in order:
// each element kept when it is an object with a `name` of 1 to 64
// characters from letters, digits, "_", "-" and "." and an `inputSchema`
// object of type "object" (an `outputSchema`, when present, must be one
// too); only `name`, `title`, `description`, `inputSchema`, `outputSchema`
// and `annotations` are kept, the title and description cut at a character
// boundary to their caps; a name seen before, and anything past the count
// cap, is dropped.
std::vector<mcp::Json> read_live_tool_descriptors(const mcp::Json& reply);

// The one slot of the process's tool list.
class LiveToolListCache {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kFreshFor{300};

  // The list fetched with exactly these settings less than 300 s before
  // `now` (whole seconds elapsed at most 299).
  std::optional<std::vector<mcp::Json>> fresh(const live::LiveConfig& settings, Clock::time_point now) const;
  // The list fetched with exactly these settings, whatever its age.
  std::optional<std::vector<mcp::Json>> last(const live::LiveConfig& settings) const;
  // Replaces the slot.
  void store(const live::LiveConfig& settings, Clock::time_point fetched, std::vector<mcp::Json> tools);

 private:
  struct Slot {
    live::LiveConfig settings;
    Clock::time_point fetched;
    std::vector<mcp::Json> tools;
  };
  mutable std::mutex mutex_;
  std::optional<Slot> slot_;
};

}  // namespace tq::handlers
