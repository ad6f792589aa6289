// The daemon's list of live MCP connections, so that revoking a client
// token can end the connections already open with it. Each connection holds
// its slot for its whole life; the registry keeps weak handles only and
// never keeps a connection alive. Lock order: registry, then slot.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tq::mcp {

class ConnectionSlot {
 public:
  void set_token_label(std::optional<std::string> label);
  std::optional<std::string> token_label() const;

  // Asks the connection to end. The signal keeps one permit: fired before
  // the connection waits on it, the wait ends at once.
  void fire_close();
  bool close_fired() const;
  // What the connection runs when the signal fires (at once when it fired
  // already). Called on the firing thread, so it should only post work.
  void on_close(std::function<void()> handler);

 private:
  mutable std::mutex mutex_;
  std::optional<std::string> label_;
  bool fired_ = false;
  std::function<void()> handler_;
};

class ConnectionRegistry {
 public:
  // A new slot; handles of ended connections are dropped first.
  std::shared_ptr<ConnectionSlot> register_connection();
  // Fires the close signal of every live connection whose slot holds exactly
  // this label; answers how many.
  size_t close_by_token_label(std::string_view label);
  // Live connections now (for tests and reports).
  size_t live_count();

 private:
  std::mutex mutex_;
  std::vector<std::weak_ptr<ConnectionSlot>> slots_;
};

}  // namespace tq::mcp
