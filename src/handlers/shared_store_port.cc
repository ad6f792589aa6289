/*
 * Gives the MCP server short sessions on the daemon's store. A session is a thin adapter that
 * forwards to the store's partitions and turns engine results into the server's own types, while
 * the lock is held by the method that made it.
 */
#include "handlers/shared_store_port.h"

#include "engine/partitions/partition_scope.h"

namespace tq::handlers {
namespace {

class LockedStore : public mcp::StoreSession {
 public:
  explicit LockedStore(engine::Store& store) : store_(store) {}

  Result<mcp::PartitionScope, EngineError> resolve_partition_scope(std::string_view text) override {
    auto resolved = engine::resolve_partition_scope(store_.partitions(), text);
    if (!resolved.ok()) return make_err(std::move(resolved).error());
    // The key beside a true flag is only a default-made filler, so readers must test the flag
    // first.
    if (resolved.value().is_all()) return mcp::PartitionScope{true, ObjectKey{}};
    return mcp::PartitionScope{false, *resolved.value().partition};
  }

  Result<ObjectKey, EngineError> partition_create(std::string_view display_name) override {
    auto made = store_.partitions().create(display_name);
    if (!made.ok()) return make_err(std::move(made).error());
    return made.value().id;
  }

  Result<std::optional<mcp::PartitionMeta>, EngineError> partition_meta(const ObjectKey& key) override {
    auto meta = store_.partitions().meta(key);
    if (!meta.ok()) return make_err(std::move(meta).error());
    // An absent partition is a success with an empty optional; only a failed lookup is an error.
    if (!meta.value()) return std::optional<mcp::PartitionMeta>();
    return std::optional<mcp::PartitionMeta>(mcp::PartitionMeta{meta.value()->display_name, meta.value()->archived});
  }

 private:
  engine::Store& store_;
};

}  // namespace

void SharedStorePort::with_exclusive_store(std::string_view label,
                                           const std::function<void(mcp::StoreSession&)>& section) {
  engine::HeldStoreGuard guard = store_->blocking_write_as(engine::HolderKind::named(std::string(label)));
  // The session merely refers to the guarded store, so a section must not keep it after returning,
  // when the guard lets go.
  LockedStore session(*guard);
  section(session);
}

std::optional<std::filesystem::path> SharedStorePort::store_folder() {
  engine::StoreReadGuard guard = store_->blocking_lock();
  return guard->dir();
}

}  // namespace tq::handlers
