/*
 * Lets one thread end connections that others serve. The registry finds live slots by token label,
 * and a slot joins the close signal with its handler, whichever arrives first. Handlers run with
 * no lock of this code held.
 */
#include "mcp/connection_registry.h"

#include <algorithm>

namespace tq::mcp {

void ConnectionSlot::set_token_label(std::optional<std::string> label) {
  std::lock_guard lock(mutex_);
  label_ = std::move(label);
}

std::optional<std::string> ConnectionSlot::token_label() const {
  std::lock_guard lock(mutex_);
  return label_;
}

void ConnectionSlot::fire_close() {
  std::function<void()> handler;
  {
    std::lock_guard lock(mutex_);
    if (fired_) return;
    fired_ = true;
    handler = handler_;
  }
  // Run outside the lock, since the handler may call back into this slot and the mutex is not
  // recursive.
  if (handler) handler();
}

bool ConnectionSlot::close_fired() const {
  std::lock_guard lock(mutex_);
  return fired_;
}

void ConnectionSlot::on_close(std::function<void()> handler) {
  bool run_now = false;
  {
    std::lock_guard lock(mutex_);
    handler_ = handler;
    // Read under the same lock that stores the handler, so a signal racing with this call runs it
    // once, here or in fire_close.
    run_now = fired_;
  }
  if (run_now && handler) handler();
}

std::shared_ptr<ConnectionSlot> ConnectionRegistry::register_connection() {
  auto slot = std::make_shared<ConnectionSlot>();
  std::lock_guard lock(mutex_);
  // Without this sweep the list would grow with each connection ever made.
  slots_.erase(std::remove_if(slots_.begin(), slots_.end(), [](const auto& w) { return w.expired(); }), slots_.end());
  slots_.push_back(slot);
  return slot;
}

size_t ConnectionRegistry::close_by_token_label(std::string_view label) {
  std::vector<std::shared_ptr<ConnectionSlot>> matches;
  {
    std::lock_guard lock(mutex_);
    for (const auto& weak : slots_) {
      auto slot = weak.lock();
      if (!slot) continue;
      auto held = slot->token_label();
      if (held && *held == label) matches.push_back(std::move(slot));
    }
  }
  // Fired after the registry lock is released; the strong handles keep the slots alive meanwhile.
  // Slots that had fired already still count.
  for (const auto& slot : matches) slot->fire_close();
  return matches.size();
}

size_t ConnectionRegistry::live_count() {
  std::lock_guard lock(mutex_);
  return std::count_if(slots_.begin(), slots_.end(), [](const auto& w) { return !w.expired(); });
}

}  // namespace tq::mcp
