// What a remote (relayed) call may see and do, through the handlers
// themselves: memories of the private source kinds, forgotten memories and
// partitions that hold nothing else read as missing; a relay scope limits
// the partitions; the diagnostics report withholds every local path.
#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "catalogue/catalogue.h"
#include "common/scoped_env.h"
#include "handlers/daemon_handlers.h"
#include "handlers/status/diagnostics_tool.h"
#include "handlers/memory/expand_tool.h"
#include "handlers/memory/forget_tool.h"
#include "handlers/memory/list_memories_tool.h"
#include "handlers/partitions/partition_tools.h"
#include "handlers/status/ping_tool.h"
#include "handlers/memory/remember_tool.h"
#include "catalogue/record_json.h"
#include "handlers/tool_table.h"
#include "handlers/visibility.h"
#include "state/connector_registry_json.h"
#include "handler_harness.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::handlers::testing {
namespace {

using RemoteView = HandlerHarness;

// Expands a key in a fresh call context, so the same helper serves before and after a test
// switches between local and remote. It has a value to return, so it uses EXPECT rather than
// ASSERT, and a failed call yields a default result after the failure is recorded.
catalogue::ExpandResult expand_key(HandlerHarness& h, const ObjectKey& key) {
  CallContext c = h.call();
  catalogue::ExpandParams p;
  p.key = key.to_string();
  // Edges are asked for each time because the edge test reads them from this same answer.
  p.edges = true;
  auto r = expand(p, c);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? r.value() : catalogue::ExpandResult{};
}

// The listed memory's edges, by its key; none when it is not listed.
std::optional<std::vector<catalogue::EdgeOut>> listed_edges(HandlerHarness& h, const ObjectKey& key) {
  CallContext c = h.call();
  catalogue::ListMemoriesParams p;
  // The wide scope finds the memory in whichever active partition it lies, so an empty answer
  // means it was left out of the list.
  p.partition_scope = "all_active";
  auto r = list_memories(p, c);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  // EXPECT doesn't end the function, so the error case has to leave before value() is read.
  if (!r.ok()) return std::nullopt;
  for (const catalogue::MemoryOut& m : r.value().memories)
    if (m.key == key.to_string()) return m.edges;
  return std::nullopt;
}

TEST_F(RemoteView, HiddenSourceKindsAndForgottenMemoriesReadAsMissing) {
  // The source kind tag alone makes this memory private; the other two carry no such tag.
  const ObjectKey mail = save("an email about the invoice", {"sourcekind:mail"});
  const ObjectKey note = save("my own note", {}, std::nullopt);
  const ObjectKey gone = save("a memory about to be forgotten");
  {
    CallContext c = call();
    catalogue::ForgetParams p;
    p.key = gone.to_string();
    // Forgets this one memory by its key. It stays in the store marked as deleted, which the local
    // expand below relies on.
    p.mode = "object";
    ASSERT_TRUE(forget(p, c).ok());
  }

  // A local call reaches all three, the forgotten one with its last text.
  EXPECT_TRUE(expand_key(*this, mail).found);
  const catalogue::ExpandResult local_gone = expand_key(*this, gone);
  EXPECT_TRUE(local_gone.found);
  EXPECT_TRUE(local_gone.deleted);
  EXPECT_EQ(local_gone.text, "a memory about to be forgotten");

  make_remote();
  // The control case: an ordinary memory stays readable, so the misses below aren't a remote
  // connection failing at everything.
  EXPECT_TRUE(expand_key(*this, note).found);
  for (const ObjectKey& hidden : {mail, gone}) {
    const catalogue::ExpandResult r = expand_key(*this, hidden);
    EXPECT_FALSE(r.found) << hidden.to_string();
    EXPECT_EQ(r.text, "");
    // The answer repeats the key it was asked for, so a miss gives back only what the caller
    // already had.
    EXPECT_EQ(r.key, hidden.to_string());
  }
  // Forgetting a hidden memory is answered as for an unknown key, and leaves it.
  CallContext c = call();
  catalogue::ForgetParams p;
  p.key = mail.to_string();
  auto answer = forget(p, c);
  // The call itself succeeds and merely says that nothing was forgotten; an error here would tell
  // the caller that the key is special.
  ASSERT_TRUE(answer.ok());
  EXPECT_FALSE(answer.value().forgotten);
  // Checked as a local call, because a remote one reads the mail as missing whether or not it was
  // deleted.
  make_local();
  EXPECT_FALSE(expand_key(*this, mail).deleted);
}

TEST_F(RemoteView, EdgesToHiddenMemoriesAreLeftOut) {
  const ObjectKey mail = save("the supplier's email", {"sourcekind:mail"});
  CallContext c = call();
  catalogue::RememberParams p;
  p.text = "follow up on the supplier";
  // Saved while the connection is still local, which may name the mail as a target. The edge is
  // therefore in the store, and the remote checks test what is shown rather than what was written.
  p.relations.push_back(catalogue::RelationParam{mail.to_string(), "about"});
  auto saved = remember(p, c);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  const ObjectKey key = ObjectKey::parse(saved.value().key).value();
  EXPECT_EQ(expand_key(*this, key).edges.size(), 1u);
  // An empty optional means the memory wasn't listed at all, so this has to hold before the edge
  // count is read.
  ASSERT_TRUE(listed_edges(*this, key));
  EXPECT_EQ(listed_edges(*this, key)->size(), 1u);
  make_remote();
  EXPECT_TRUE(expand_key(*this, key).edges.empty());
  // Tells apart a memory that is listed without its edge from one that has vanished. Only the edge
  // may go; the memory itself is an ordinary one.
  ASSERT_TRUE(listed_edges(*this, key));
  EXPECT_TRUE(listed_edges(*this, key)->empty());

  // A remote save may not name the hidden memory either.
  CallContext remote = call();
  catalogue::RememberParams again;
  again.text = "another follow-up";
  again.relations.push_back(catalogue::RelationParam{mail.to_string(), "about"});
  auto refused = remember(again, remote);
  ASSERT_FALSE(refused.ok());
  // The refusal speaks of a target that wasn't found, in line with the mail reading as missing
  // elsewhere.
  EXPECT_EQ((*refused.error().data)["error_code"], "relation_target_not_found");
}

TEST_F(RemoteView, PartitionsOfHiddenMemoriesOnlyDoNotExist) {
  // Three cases: Inbox holds only mail, Mixed holds mail and a note, and Empty holds nothing. Of
  // these only Inbox may drop out of the remote list, so having no visible memory isn't enough to
  // hide a partition; it must hold hidden ones.
  const ObjectKey mailbox = make_partition("Inbox");
  save("an email", {"sourcekind:mail"}, mailbox);
  const ObjectKey mixed = make_partition("Mixed");
  save("an email", {"sourcekind:mail"}, mixed);
  save("a note", {}, mixed);
  make_partition("Empty");

  // Builds its own context on each run, so the one lambda gives the local list first and the
  // remote list after the switch. The comparison covers order as well as names.
  auto names = [&] {
    CallContext c = call();
    auto listed = partition_list(catalogue::PartitionListParams{}, c);
    std::vector<std::string> out;
    for (const auto& p : listed.value().partitions) out.push_back(p.display_name);
    return out;
  };
  EXPECT_EQ(names(), (std::vector<std::string>{"unsorted", "Inbox", "Mixed", "Empty"}));
  make_remote();
  EXPECT_EQ(names(), (std::vector<std::string>{"unsorted", "Mixed", "Empty"}));

  CallContext c = call();
  catalogue::PartitionUseParams use;
  use.partition = "Inbox";
  auto refused = partition_use(use, c);
  ASSERT_FALSE(refused.ok());
  // The whole message is compared: it says that no such partition exists and gives no hint that
  // one is being held back.
  EXPECT_EQ(refused.error().message,
            "partition not found: no active partition named \"Inbox\"; next: call partition_list to see the names, "
            "or partition_create to make it");

  catalogue::RememberParams save_there;
  save_there.text = "a remote note";
  save_there.partition = "Inbox";
  // Saving by name has to agree with the list and with partition_use, or a remote caller could
  // find the partition by trying names.
  auto not_saved = remember(save_there, c);
  ASSERT_FALSE(not_saved.ok());
  EXPECT_EQ((*not_saved.error().data)["error_code"], "partition_not_found");

  catalogue::PartitionCreateParams create;
  // No partition of this name was made in the test, so the refusal rests on the name alone and not
  // on a clash.
  create.display_name = "Email (2)";
  auto reserved = partition_create(create, c);
  ASSERT_FALSE(reserved.ok());
  EXPECT_EQ((*reserved.error().data)["error_code"], "reserved_partition_name");
  EXPECT_NE(reserved.error().message.find("so a remote connection cannot create, rename to or restore under it"),
            std::string::npos);
}

TEST_F(RemoteView, ARelayScopeReachesOnlyItsPartitions) {
  const ObjectKey work = make_partition("Work");
  const ObjectKey home = make_partition("Home");
  const ObjectKey at_home = save("the boiler code", {}, home);
  const ObjectKey at_work = save("the standup time", {}, work);
  // The scope is given as partition ids, here just the one for Work.
  make_remote({work.to_string()});

  EXPECT_TRUE(expand_key(*this, at_work).found);
  CallContext c = call();
  catalogue::ExpandParams p;
  p.key = at_home.to_string();
  auto refused = expand(p, c);
  // Outside the scope the call is an error, unlike a hidden memory, which is answered as not
  // found. The 1 in the message is the size of the scope.
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "This connection may only reach 1 partition(s); expand asked for key " +
                                         at_home.to_string() + ". next: call partition_list to see what is allowed.");

  auto listed = partition_list(catalogue::PartitionListParams{}, c);
  ASSERT_EQ(listed.value().partitions.size(), 1u);
  EXPECT_EQ(listed.value().partitions[0].display_name, "Work");
  EXPECT_FALSE(listed.value().current.has_value());  // the current partition is the default one

  // Without a partition a save goes to the scope's only partition.
  catalogue::RememberParams r;
  r.text = "a scoped note";
  auto saved = remember(r, c);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  // The answer names the scope's partition, so the save did not fall back to the current one.
  EXPECT_EQ(saved.value().partition, "Work");

  catalogue::PartitionCreateParams create;
  create.display_name = "Elsewhere";
  // The name is free and not reserved, so it is the scope that forbids making a partition.
  EXPECT_EQ((*partition_create(create, c).error().data)["error_code"], "relay_scope");
  // Refused even for Work, which lies inside the scope: a scoped connection can't switch
  // partitions at all.
  EXPECT_EQ((*partition_use(catalogue::PartitionUseParams{"Work"}, c).error().data)["error_code"], "relay_scope");
}

TEST_F(RemoteView, WhatARemoteCallMayNotSeeIsWorkedOutFromTheRegistry) {
  // Held to the end of the test, since the functions checked here work on a store the caller has
  // already locked.
  const engine::StoreReadGuard guard = services_.store->blocking_lock();
  CallContext local = call();
  // A local call has nothing hidden from it, so its list of tags is empty.
  EXPECT_TRUE(relay_hidden_source_tags(local, *guard).empty());
  make_remote();
  CallContext remote = call();
  const std::vector<std::string> hidden = relay_hidden_source_tags(remote, *guard);
  // The count is pinned, so adding or removing a hidden source kind fails here until someone
  // confirms the change.
  EXPECT_EQ(hidden.size(), 9u);
  for (const std::string& tag : hidden) EXPECT_EQ(tag.rfind("sourcekind:", 0), 0u) << tag;
  EXPECT_EQ(partition_scope_label(*guard, ObjectKey{}, true), "unsorted");
  // With no partition given, the last argument alone picks the label: true gives all_active, false
  // gives all.
  EXPECT_EQ(partition_scope_label(*guard, std::nullopt, true), "all_active");
  EXPECT_EQ(partition_scope_label(*guard, std::nullopt, false), "all");
}

TEST_F(RemoteView, ArchivedPartitionsAreLabelledById) {
  const ObjectKey work = make_partition("Work");
  {
    // The write guard ends with this block. If it were still held, the read lock below would wait
    // on its own thread.
    engine::HeldStoreGuard guard = services_.store->blocking_write_as(engine::HolderKind::named("test"));
    ASSERT_TRUE(guard->partitions().archive(work).ok());
  }
  const engine::StoreReadGuard guard = services_.store->blocking_lock();
  // The name Work isn't used once the partition is archived; the label falls back to the id, which
  // still tells it apart.
  EXPECT_EQ(partition_scope_label(*guard, work, true), "id:" + work.to_string());
}

TEST_F(RemoteView, DiagnosticsWithholdsLocalPathsAndPrivateCounts) {
  save("an email", {"sourcekind:mail"});
  save("a note");
  // Placed under the store folder, so the single search for that folder at the end would catch
  // this path too.
  server_.model_path = store_dir_ / "models" / "embed.gguf";
  {
    CallContext c = call();
    auto local = diagnostics({}, c);
    ASSERT_TRUE(local.ok()) << local.error().message;
    // Both memories count for a local call. The remote report below gives 1, the mail being left
    // out, so the total doesn't reveal that private memories exist.
    EXPECT_EQ(local.value().live_count, 2u);
    EXPECT_EQ(local.value().store_dir, store_dir_.string());
    EXPECT_TRUE(local.value().model_path.has_value());
  }
  make_remote();
  CallContext c = call();
  auto remote = diagnostics({}, c);
  ASSERT_TRUE(remote.ok()) << remote.error().message;
  const catalogue::DiagnosticsResult& r = remote.value();
  EXPECT_EQ(r.store_dir, "(withheld from remote clients)");
  EXPECT_FALSE(r.model_path.has_value());
  EXPECT_EQ(r.live_count, 1u);
  EXPECT_EQ(r.tombstoned_index_entries, 0u);
  EXPECT_EQ(r.placement.tracked_keys, 0u);
  EXPECT_FALSE(r.storage.has_value());
  // The checks above cover chosen fields; searching the whole report as text also catches a path
  // in a field that isn't checked by name.
  const std::string text = mcp::to_json_text(catalogue::to_json(r));
  EXPECT_EQ(text.find(store_dir_.string()), std::string::npos) << text;
}

TEST_F(RemoteView, PingTellsARemoteConnectionNoPaths) {
  server_.model_path = store_dir_ / "embed.gguf";
  {
    CallContext c = call();
    auto local = ping({}, c);
    EXPECT_EQ(local.value().store_dir, store_dir_.string());
    EXPECT_EQ(local.value().degraded, false);
    EXPECT_FALSE(local.value().degraded_reason.has_value());
  }
  // Here the server's own flag makes the connection remote, not the make_remote switch the other
  // tests use.
  server_.remote = true;
  CallContext c = call();
  auto remote = ping({}, c);
  EXPECT_FALSE(remote.value().store_dir.has_value());
  EXPECT_FALSE(remote.value().model_path.has_value());
  // The version is written out, so this line has to change along with the one ping reports.
  EXPECT_EQ(remote.value().version, "2.1.2");
}

// Every tool called over the relay while the failures that quote local
// paths happen: the undo list cannot be saved (its error names the file),
// a connected folder lies in the home folder, the model lies in the store
// folder. No answer, result or error, names the store folder, the model,
// the connected folder or the home folder.
TEST_F(RemoteView, NoToolAnswersARemoteCallWithALocalPath) {
  const fs::path home = root_.path();
  // HOME points at the test's own folder for the length of the test, so the home path searched for
  // below is known in advance and doesn't depend on the machine.
  tq::testing::ScopedEnv home_env("HOME", home.string());
  tq::testing::ScopedEnv profile_env("USERPROFILE", std::nullopt);
  const fs::path notes = home / "Documents" / "notes";
  fs::create_directories(notes);
  state::ConnectorEntry entry;
  entry.connector_id = "notes";
  entry.root = notes.string();
  // The stream is a temporary, closed at the end of this statement, so the registry is complete on
  // disk before any tool can read it.
  std::ofstream(store_dir_ / "connectors.json") << state::write_connector_registry_json({entry}).value();
  server_.model_path = store_dir_ / "models" / "embed.gguf";
  // The planted error text contains a real path under the store folder. A tool that passed it on
  // unchanged would be caught by the search below.
  undo_->set([&](MemoryUndoList::State& state) {
    state.fail_saves = true;
    state.save_error = "couldn't write " + (store_dir_ / "recent_forgets.json").string() + ": No space left on device";
  });
  // Two separate notes, so that forget and expand each have their own and the result of one
  // doesn't depend on whether the other ran first.
  const ObjectKey first = save("a note to forget");
  const ObjectKey second = save("a note to read");
  const ObjectKey work = make_partition("Work");
  save("work note", {}, work);

  // Arguments for the tools that need some to get as far as using a path or the undo list. The
  // loop looks tools up here by name, so the order of this table has no effect on the order of the
  // calls.
  const std::map<std::string, mcp::Json> arguments = {
      {"remember", json_literal(R"json({"text":"a remote note"})json")},
      {"recall", json_literal(R"json({"query":"note"})json")},
      {"forget", {{"key", first.to_string()}}},
      {"expand", {{"key", second.to_string()}}},
      {"partition_create", json_literal(R"json({"display_name":"Remote"})json")},
      {"partition_rename", {{"id", work.to_string()}, {"display_name", "Work two"}}},
      {"partition_archive", {{"id", work.to_string()}}},
      {"partition_restore", {{"id", work.to_string()}}},
      {"partition_use", json_literal(R"json({"partition":"Work two"})json")},
      {"launch", {{"folder", notes.string()}}},
      {"storage_save", {{"file", (notes / "a.md").string()}}},
      {"storage_fetch", {{"name", "a.md"}, {"save_to", (notes / "b.md").string()}}},
      {"secret_request", json_literal(R"json({"name":"OPENAI_API_KEY"})json")},
  };
  // The notes folder and the model are listed along with the folders around them, so a failure
  // shows how much of a path came through.
  const std::vector<std::string> local = {store_dir_.string(), notes.string(), home.string(),
                                          server_.model_path->string()};
  make_remote();
  server_.remote = true;  // a relayed connection, as the relay client's
  const HandlerTable table = daemon_handler_table();
  size_t degraded = 0;
  // Walks the whole catalogue rather than the table above, so a newly added tool is covered
  // without touching this test.
  for (const catalogue::CatalogueEntry& tool : catalogue::tool_catalogue()) {
    const std::string name(tool.name);
    auto it = arguments.find(name);
    // A tool without an entry is called with an empty object. If it refuses that, its error text
    // is searched just the same.
    const mcp::Json given = it != arguments.end() ? it->second : mcp::Json::object();
    CallContext c = call();
    const mcp::ToolOutcome outcome = route(table, tool.id, given, c);
    // Success and failure are both turned into text, because an error message is as likely a place
    // for a path as a result.
    const std::string text = outcome.ok() ? outcome.value().dump() : outcome.error().to_json().dump();
    for (const std::string& path : local) EXPECT_EQ(text.find(path), std::string::npos) << name << ": " << text;
    // A result without a status reads as an empty string and isn't counted.
    if (outcome.ok() && outcome.value()["structuredContent"].value("status", "") == "degraded") ++degraded;
  }
  // forget and partition_archive could not record their undo entries.
  EXPECT_GE(degraded, 2u);
}

}  // namespace
}  // namespace tq::handlers::testing
