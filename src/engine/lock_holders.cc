/*
 * Maps a store's address to its holder and a steady-clock start time, from which held_for computes
 * the elapsed time when asked, so no entry needs updating while a store stays held.
 */
#include "engine/lock_holders.h"

#include <mutex>
#include <unordered_map>

namespace tq::engine {

std::string HolderKind::text() const {
  switch (kind_) {
    case Kind::Named:
      return name_;
    case Kind::Watcher:
      return "watcher";
    case Kind::Compaction:
      return "compaction";
    case Kind::Sync:
      return "sync";
    case Kind::Backup:
      return "backup";
    case Kind::Admin:
      return "admin";
  }
  return name_;
}

namespace {

struct Entry {
  HolderKind holder;
  // Taken from the steady clock, so a change to the system time cannot distort the elapsed time.
  std::chrono::steady_clock::time_point since;
};

struct Registry {
  std::mutex mu;
  std::unordered_map<const void*, Entry> entries;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: holders may unregister during exit
  return *r;
}

}  // namespace

void LockHolders::register_holder(const void* store, HolderKind holder) {
  Registry& r = registry();
  std::lock_guard guard(r.mu);
  // A plain insert would leave an earlier holder and its start time in place.
  r.entries.insert_or_assign(store, Entry{std::move(holder), std::chrono::steady_clock::now()});
}

void LockHolders::unregister(const void* store) {
  Registry& r = registry();
  std::lock_guard guard(r.mu);
  r.entries.erase(store);
}

std::optional<HeldFor> LockHolders::held_for(const void* store) {
  Registry& r = registry();
  std::lock_guard guard(r.mu);
  auto it = r.entries.find(store);
  if (it == r.entries.end()) return std::nullopt;
  // The holder is copied while the mutex is held, so the result outlives the entry.
  return HeldFor{it->second.holder, std::chrono::steady_clock::now() - it->second.since};
}

}  // namespace tq::engine
