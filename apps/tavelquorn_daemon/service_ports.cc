/*
 * Adapts the daemon's undo list and connector registry to the interfaces that the MCP server, the
 * tool handlers and the administration methods expect. The undo-list ports share one
 * SharedRecentForgets, whose mutex guards its list, and translate between the server's entries and
 * the stored records. They differ in how long they keep the mutex: for one call, or for the life
 * of a held object. The connector registry port keeps only a folder path and works on the saved
 * registry.
 */
#include "service_ports.h"

#include "local_state/connector_registry.h"


namespace tq::daemon_app {
namespace {

// The values are given by position, so their order must follow the fields of RecentForget. Kinds
// are mapped as a pair: whatever is not kForget becomes kPartitionArchive, so a third kind would
// need its own case here and in entry_of.
records::RecentForget record_of(const mcp::RecentForgetEntry& e) {
  return records::RecentForget{e.key,
                               e.chunk_keys,
                               e.deleted_at_unix_ms,
                               e.kind == mcp::RecentForgetEntry::Kind::kForget ? records::ForgetKind::kForget
                                                                              : records::ForgetKind::kPartitionArchive,
                               e.partition_id,
                               e.client,
                               e.mode,
                               e.restore_supersedes};
}

// Keeps the order of the entries and yields one record for each, duplicates included.
std::vector<records::RecentForget> records_of(const std::vector<mcp::RecentForgetEntry>& entries) {
  std::vector<records::RecentForget> records;
  records.reserve(entries.size());
  for (const auto& e : entries) records.push_back(record_of(e));
  return records;
}

// Locks anew for every call. Between has_room and record another holder may change the list, so an
// operation that needs both answers to agree uses HeldUndoList.
class UndoListPort : public mcp::UndoList {
 public:
  explicit UndoListPort(std::shared_ptr<daemon::SharedRecentForgets> shared) : shared_(std::move(shared)) {}

  bool has_room(size_t count, uint64_t now_unix_ms) override {
    std::lock_guard lock(shared_->mutex);
    return shared_->list.has_room(count, now_unix_ms);
  }
  Status<std::string> record(const std::vector<mcp::RecentForgetEntry>& entries, uint64_t now_unix_ms) override {
    // Converted before the mutex is taken, so other users of the list do not wait for the copying.
    auto records = records_of(entries);
    std::lock_guard lock(shared_->mutex);
    return shared_->list.record(records, now_unix_ms);
  }

 private:
  std::shared_ptr<daemon::SharedRecentForgets> shared_;
};

// The list held by one destructive operation: the mutex stays taken until
// the operation drops it, so its room check and its record see one list.
class HeldUndoList : public mcp::UndoList {
 public:
  // Blocks until the mutex is free. The lock is taken through the member, since the parameter has
  // already been moved from by then.
  explicit HeldUndoList(std::shared_ptr<daemon::SharedRecentForgets> shared)
      : shared_(std::move(shared)), lock_(shared_->mutex) {}

  // Takes no lock of its own: the object already owns the mutex, and a std::mutex must not be
  // locked twice by one thread.
  bool has_room(size_t count, uint64_t now_unix_ms) override { return shared_->list.has_room(count, now_unix_ms); }
  Status<std::string> record(const std::vector<mcp::RecentForgetEntry>& entries, uint64_t now_unix_ms) override {
    return shared_->list.record(records_of(entries), now_unix_ms);
  }

 private:
  // Declared before the lock on purpose: members are destroyed in reverse order, so the mutex is
  // released before the handle that keeps it alive goes.
  std::shared_ptr<daemon::SharedRecentForgets> shared_;
  std::unique_lock<std::mutex> lock_;
};

class SharedUndoListPort : public handlers::SharedUndoList {
 public:
  explicit SharedUndoListPort(std::shared_ptr<daemon::SharedRecentForgets> shared) : shared_(std::move(shared)) {}
  // While the returned object lives, calls through the other undo-list ports wait. The thread that
  // holds it must not call one of them, or it would wait for itself.
  std::unique_ptr<mcp::UndoList> hold() override { return std::make_unique<HeldUndoList>(shared_); }

 private:
  std::shared_ptr<daemon::SharedRecentForgets> shared_;
};

}  // namespace

// Ports made by separate calls still exclude each other, because the mutex belongs to the shared
// list and not to the port.
std::shared_ptr<mcp::UndoList> undo_list_port(std::shared_ptr<daemon::SharedRecentForgets> list) {
  return std::make_shared<UndoListPort>(std::move(list));
}

}  // namespace tq::daemon_app

namespace tq::daemon_app {

std::shared_ptr<handlers::SharedUndoList> shared_undo_list_port(std::shared_ptr<daemon::SharedRecentForgets> list) {
  return std::make_shared<SharedUndoListPort>(std::move(list));
}

}  // namespace tq::daemon_app

namespace tq::daemon_app {
namespace {

// The reverse of record_of, with the same dependence on field order and the same two-way choice of
// kind.
mcp::RecentForgetEntry entry_of(const records::RecentForget& r) {
  return mcp::RecentForgetEntry{r.key,
                                r.chunk_keys,
                                r.deleted_at_unix_ms,
                                r.kind == records::ForgetKind::kForget ? mcp::RecentForgetEntry::Kind::kForget
                                                                       : mcp::RecentForgetEntry::Kind::kPartitionArchive,
                                r.partition_id,
                                r.client,
                                r.mode,
                                r.restore_supersedes};
}

class AdminRecentForgets : public admin::RecentForgetsPort {
 public:
  explicit AdminRecentForgets(std::shared_ptr<daemon::SharedRecentForgets> shared) : shared_(std::move(shared)) {}

  std::vector<mcp::RecentForgetEntry> live(uint64_t now_unix_ms) override {
    std::vector<records::RecentForget> records;
    {
      // The lock covers only the copying out of the records; they are translated afterwards from
      // the local copy.
      std::lock_guard lock(shared_->mutex);
      records = shared_->list.live(now_unix_ms);
    }
    std::vector<mcp::RecentForgetEntry> entries;
    entries.reserve(records.size());
    for (const auto& r : records) entries.push_back(entry_of(r));
    return entries;
  }
  Status<std::string> remove_keys_and_save(const std::vector<std::string>& keys) override {
    // Held through the saving as well, so no other port sees or changes the list between the
    // removal and the write.
    std::lock_guard lock(shared_->mutex);
    return shared_->list.remove_keys_and_save(keys);
  }

 private:
  std::shared_ptr<daemon::SharedRecentForgets> shared_;
};

class AdminConnectorRegistry : public admin::ConnectorRegistryPort {
 public:
  explicit AdminConnectorRegistry(std::filesystem::path store_dir) : store_dir_(std::move(store_dir)) {}
  EngineResult<bool> drop_connector(std::string_view connector_id) override {
    // A fresh list for each call, dropped on return: the port keeps no registry in memory that
    // could differ from the saved one.
    daemon::ConnectorList registry;
    return daemon::retain_connectors_and_save(store_dir_, connector_id, registry);
  }

 private:
  std::filesystem::path store_dir_;
};

}  // namespace

std::shared_ptr<admin::RecentForgetsPort> admin_recent_forgets_port(std::shared_ptr<daemon::SharedRecentForgets> list) {
  return std::make_shared<AdminRecentForgets>(std::move(list));
}

std::shared_ptr<admin::ConnectorRegistryPort> admin_connector_registry_port(std::filesystem::path store_dir) {
  return std::make_shared<AdminConnectorRegistry>(std::move(store_dir));
}

}  // namespace tq::daemon_app
