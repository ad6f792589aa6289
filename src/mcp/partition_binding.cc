/*
 * Resolves the partition text of a connection's preamble to a key and stores key and name on the
 * server object, where bound_partition later reads the key for each call. The store work runs on
 * the blocking pool and comes back as a BindOutcome; the server fields are set only after the
 * coroutine resumes. A failure is logged and leaves the binding as it was.
 */
#include "mcp/partition_binding.h"

#include "base/log.h"
#include "mcp/blocking.h"

namespace tq::mcp {
namespace {

// Success is told by key being set; error is read only when it is not.
struct BindOutcome {
  std::optional<ObjectKey> key;
  std::string name;
  bool created = false;
  std::string error;
};

BindOutcome bind_in_store(StoreSession& store, const std::string& text) {
  BindOutcome out;
  auto resolved = store.resolve_partition_scope(text);
  if (resolved.ok()) {
    if (resolved.value().all) {
      out.error = "\"all\" is not a partition";
      return out;
    }
    // "id:" text names an existing partition, so an unknown one is an error, while an unknown
    // plain name such as "notes" is created.
    out.key = resolved.value().key;
  } else if (resolved.error().is(EngineError::Kind::PartitionNotFound) && text.rfind("id:", 0) != 0) {
    auto made = store.partition_create(text);
    if (!made.ok()) {
      out.error = made.error().to_string();
      return out;
    }
    out.key = made.value();
    out.created = true;
  } else {
    out.error = resolved.error().to_string();
    return out;
  }
  // The nil key stands for unsorted and is named here without a metadata lookup.
  if (out.key->is_nil()) {
    out.name = "unsorted";
  } else {
    auto meta = store.partition_meta(*out.key);
    // A failed lookup does not undo the binding; the text the client gave serves as the name.
    out.name = meta.ok() && meta.value() ? meta.value()->display_name : text;
  }
  return out;
}

}  // namespace

boost::asio::awaitable<void> bind_preamble_partition(TavelQuornServer& server) {
  const std::optional<std::string> text = server.preamble_partition.take();
  if (!text) co_return;
  BindOutcome outcome;
  if (!server.store) {
    outcome.error = "the store is not open";
  } else {
    StorePort& store = *server.store;
    const std::string& t = *text;
    // Capturing by reference works because text and the server outlive the co_await below; do not
    // let this lambda run detached.
    auto bind = [&store, &t] {
      BindOutcome o;
      store.with_exclusive_store("partition_use", [&](StoreSession& s) { o = bind_in_store(s, t); });
      return o;
    };
    outcome = co_await run_blocking(server.blocking_pool, bind);
  }
  // This tests for presence, not for nil, so unsorted binds like any other partition.
  if (outcome.key) {
    server.bound_partition_key.set(outcome.key);
    base::log_text_with_tag("tavelquorn", "bound this connection to partition " + outcome.name +
                                              (outcome.created ? " (created)" : ""));
    server.bound_partition_name.set(outcome.name);
  } else {
    base::log_text_with_tag("tavelquorn", "ignoring TAVELQUORN_PARTITION " + *text + ": " + outcome.error +
                                              "; next: use a partition name or id:<ulid>");
  }
}

std::optional<ObjectKey> bound_partition(const TavelQuornServer& server, const CallInfo* info) {
  const auto scope = current_relay_scope(info);
  // A scope with an empty partition list does not limit the call, so the connection's binding
  // still applies.
  if (scope && !scope->partitions.empty()) return std::nullopt;
  return server.bound_partition_key.get();
}

}  // namespace tq::mcp
