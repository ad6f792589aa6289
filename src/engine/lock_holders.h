// LockHolders: the process-wide record of who holds each shared store's
// write side and since when, so that a call that gave up waiting can say who
// keeps the store busy. It only describes; exclusion is the lock's. A holder
// registers right after it obtained the write side and unregisters right
// before it gives it back, so a waiter sees the holder that keeps it waiting
// (or none during a hand-over). One mutex, held for one map operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace tq::engine {

// Who holds a store's write side.
class HolderKind {
 public:
  enum class Kind : uint8_t { Named, Watcher, Compaction, Sync, Backup, Admin };

  // A write tool or another named program part ("remember").
  static HolderKind named(std::string text) { return HolderKind(Kind::Named, std::move(text)); }
  static HolderKind watcher() { return HolderKind(Kind::Watcher, {}); }
  static HolderKind compaction() { return HolderKind(Kind::Compaction, {}); }
  static HolderKind sync() { return HolderKind(Kind::Sync, {}); }
  static HolderKind backup() { return HolderKind(Kind::Backup, {}); }
  static HolderKind admin() { return HolderKind(Kind::Admin, {}); }

  Kind kind() const { return kind_; }
  // The kind's name in lower case, or a named holder's own text.
  std::string text() const;

  bool operator==(const HolderKind&) const = default;

 private:
  HolderKind(Kind kind, std::string name) : kind_(kind), name_(std::move(name)) {}
  Kind kind_;
  std::string name_;
};

struct HeldFor {
  HolderKind holder;
  std::chrono::nanoseconds elapsed;
};

// A store's identity is the address of its SharedStore: stable for its life,
// never dereferenced here.
class LockHolders {
 public:
  // Sets the store's entry to (holder, now), replacing any earlier entry.
  static void register_holder(const void* store, HolderKind holder);
  // Removes the store's entry; nothing when there is none.
  static void unregister(const void* store);
  static std::optional<HeldFor> held_for(const void* store);
};

}  // namespace tq::engine
