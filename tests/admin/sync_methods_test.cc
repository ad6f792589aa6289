// The sync methods against a stand-in sync thread: without one, turned
// off, with bad folders, and with answers that come, fail, never come, or
// come to a caller that has left.
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <fstream>

#include "admin_fixture.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::admin::testing {
namespace {

using namespace std::chrono_literals;

// Stands in for the sync thread without running one: the daemon's calls put requests in a queue,
// and the test takes them out and replies, or does not. Because the daemon calls in from its own
// threads, the mutex guards the state, the queue and the recording of marks.
class FakeSyncThread : public mcp::SyncControl, public SyncRequests {
 public:
  uint64_t wake() override { return 0; }
  Json status() override {
    std::lock_guard lock(mutex_);
    return state_;
  }
  void request(SyncRequest request) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(request));
    changed_.notify_all();
  }
  EngineStatus set_partition_local_only(engine::Store&, const ObjectKey& partition, bool local_only) override {
    std::lock_guard lock(mutex_);
    // The call is only recorded, in order, and reported as successful; the store passed in is not
    // touched.
    marks.emplace_back(partition, local_only);
    return {};
  }

  void set_state(const std::string& state) {
    std::lock_guard lock(mutex_);
    state_ = Json{{"state", state}};
  }
  // The next queued request (waits up to ten seconds).
  std::optional<SyncRequest> take() {
    std::unique_lock lock(mutex_);
    // The condition is tested before waiting, so a request queued earlier is not missed, and an
    // early wake-up does not end the wait. If nothing arrives in time the caller gets an empty
    // value, and the test fails instead of hanging.
    if (!changed_.wait_for(lock, 10s, [&] { return !queue_.empty(); })) return std::nullopt;
    // Ownership of the request, with its reply slot, passes to the test. Whoever holds it decides
    // whether the caller is answered, and destroying it unanswered also has an effect, which a
    // test below uses.
    SyncRequest r = std::move(queue_.front());
    queue_.pop_front();
    return r;
  }
  std::vector<std::pair<ObjectKey, bool>> marks;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  Json state_ = Json(json_literal(R"json({"state":"idle"})json"));
  std::deque<SyncRequest> queue_;
};

using SyncMethodsWithoutSync = AdminFixture;

// One params object carries the fields of several methods, so the refusal cannot be blamed on an
// absent one. Without a sync thread even sync_local_only is refused, though it works when sync is
// merely turned off, and sync_status still gives a result, not an error.
TEST_F(SyncMethodsWithoutSync, AnswerAsADaemonWithoutASyncThread) {
  for (const std::string method : {"tavelquorn/restore_snapshot", "tavelquorn/export_encrypted",
                                   "tavelquorn/share_partition", "tavelquorn/sync_local_only"}) {
    const Json answer = call(method, Json(json_literal(R"json({"dir":"/tmp/x","snapshot_id":"s","partition":"p"})json")));
    EXPECT_EQ(answer["error"]["code"], -32600) << method;
    EXPECT_EQ(error_message(answer), "this daemon was built without premium sync") << method;
  }
  EXPECT_EQ(call("tavelquorn/sync_status")["result"].dump(),
            R"({"state":"unavailable","reason":"this daemon was built without premium sync"})");
}

class SyncMethods : public AdminFixture {
 protected:
  SyncMethods() {
    // The member is declared below the constructor but already has its value, since default member
    // initializers run before the constructor's body.
    services.sync = sync;
    SocketDaemonOptions options;
    // With a single blocking thread, a call that kept it would stall the next one. The test of the
    // leaving caller depends on this number.
    options.blocking_threads = 1;
    daemon(options).services->sync_control = sync;
  }
  std::shared_ptr<FakeSyncThread> sync = std::make_shared<FakeSyncThread>();
  TempDir folders;
};

TEST_F(SyncMethods, FoldersAndNamesAreCheckedBeforeAnythingIsQueued) {
  fs::create_directories(folders.path() / "full");
  std::ofstream(folders.path() / "full" / "old.txt") << "x";
  fs::create_directories(folders.path() / "empty");
  // The link leads to an empty folder that would be accepted by itself, so the refusal below can
  // only be about the link.
  fs::create_symlink(folders.path() / "empty", folders.path() / "link");
  struct Case {
    std::string method;
    Json params;
    std::string message;
  };
  // Nobody takes requests from the queue here, so a case that slipped past the checks would wait
  // for a reply instead of returning its message. The restore into "new" has an acceptable folder,
  // which lets the check reach the missing snapshot_id.
  for (const Case& c : std::vector<Case>{
           {"tavelquorn/export_encrypted", Json(json_literal(R"json({"dir":"relative/out"})json")), "needs an absolute dir"},
           {"tavelquorn/export_encrypted", Json(json_literal(R"json({"dir":5})json")), "needs an absolute dir"},
           {"tavelquorn/export_encrypted", Json{{"dir", (folders.path() / "full").string()}},
            "dir must be a new or empty folder. next: pick a folder that does not exist yet."},
           {"tavelquorn/restore_snapshot", Json{{"dir", (folders.path() / "link").string()}, {"snapshot_id", "s"}},
            "dir is a symbolic link. next: pass a new or empty folder itself."},
           {"tavelquorn/restore_snapshot", Json{{"dir", (folders.path() / "new").string()}}, "needs a snapshot_id"},
           {"tavelquorn/share_partition", Json(json_literal(R"json({"partition":"p"})json")), "share_partition needs org"},
           {"tavelquorn/share_partition", Json(json_literal(R"json({"org":"o"})json")), "share_partition needs partition"},
           {"tavelquorn/sync_local_only", Json::object(), "sync_local_only needs a partition"},
       }) {
    const Json answer = call(c.method, c.params);
    EXPECT_EQ(error_message(answer), c.message) << c.method << " " << c.params.dump();
    EXPECT_EQ(answer["error"]["code"], -32602);
  }

  sync->set_state("off");
  // The empty params would be refused if they were looked at; the answer is about sync being off,
  // so that state is checked first.
  for (const std::string method : {"tavelquorn/restore_snapshot", "tavelquorn/export_encrypted",
                                   "tavelquorn/share_partition"}) {
    EXPECT_EQ(error_message(call(method, Json::object())), "sync is turned off for this daemon (TAVELQUORN_SYNC=off)");
  }
  EXPECT_EQ(call("tavelquorn/sync_status")["result"]["state"], "off");
  // Local-only still runs while sync is off; only the JSON false clears it.
  EXPECT_EQ(call("tavelquorn/sync_local_only", Json(json_literal(R"json({"partition":"unsorted","local_only":"false"})json")))["result"].dump(),
            R"({"partition":"unsorted","local_only":true})");
  EXPECT_EQ(call("tavelquorn/sync_local_only", Json(json_literal(R"json({"partition":"unsorted","local_only":false})json")))["result"].dump(),
            R"({"partition":"unsorted","local_only":false})");
  // The name "unsorted" reaches the sync side as a default-constructed key, once for each of the
  // two calls and in their order.
  EXPECT_EQ(sync->marks, (std::vector<std::pair<ObjectKey, bool>>{{ObjectKey{}, true}, {ObjectKey{}, false}}));
  EXPECT_NE(error_message(call("tavelquorn/sync_local_only", Json(json_literal(R"json({"partition":"all"})json"))))
                .find("no single partition named all"),
            std::string::npos);
}

// The test plays both sides on one thread: it sends a line, takes the request as the sync thread
// would, replies, and only then reads the answer. A helper that sends and waits for the answer in
// one step would block before the reply could be given.
TEST_F(SyncMethods, AnswersErrorsAndRequestsTheSyncThreadDropped) {
  auto client = own_client();
  const std::string out = (folders.path() / "export").string();

  client->send(mcp::testing::request_line("tavelquorn/export_encrypted", Json{{"dir", out}}, 10));
  auto exported = sync->take();
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->kind, SyncRequest::Kind::kExport);
  EXPECT_EQ(exported->dir, fs::path(out));
  exported->reply.send(SyncReplySlot::Answer(Json{{"dir", out}, {"blobs", 3}}));
  EXPECT_EQ(client->read_json()->dump(), R"({"jsonrpc":"2.0","id":10,"result":{"dir":")" + out + R"(","blobs":3}})");

  client->send(mcp::testing::request_line("tavelquorn/share_partition",
                                          Json(json_literal(R"json({"org":"acme","partition":"work","name":7})json")), 11));
  auto shared_request = sync->take();
  ASSERT_TRUE(shared_request);
  // The name was given as the number 7, which is not a string, so the partition's name is used in
  // its place.
  EXPECT_EQ(shared_request->name, "work");
  // The error text reaches the caller unchanged.
  shared_request->reply.send(make_err(std::string("This computer is not signed in.")));
  EXPECT_EQ(error_message(*client->read_json()), "This computer is not signed in.");

  client->send(mcp::testing::request_line("tavelquorn/restore_snapshot",
                                          Json{{"dir", out}, {"snapshot_id", "01ARZ3NDEKTSV4RRFFQ69G5FAV"}}, 12));
  {
    // The request is destroyed at the end of this block without a reply. That must wake the
    // waiting caller with an error instead of leaving it without an answer.
    auto dropped = sync->take();
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->snapshot_id, "01ARZ3NDEKTSV4RRFFQ69G5FAV");
  }
  const Json unanswered = *client->read_json();
  EXPECT_EQ(error_message(unanswered), "the sync thread did not answer");
  // -32603 is the JSON-RPC code for an internal error: the caller's parameters were fine.
  EXPECT_EQ(unanswered["error"]["code"], -32603);
}

// A caller that leaves while the sync thread still works gives back its
// blocking thread at once; the only blocking thread here serves the next
// connection's call.
TEST_F(SyncMethods, ACallerThatLeavesDoesNotHoldItsThread) {
  // Declared outside the block so that the request outlives its client. If it were destroyed with
  // the client, the blocking thread would be freed by the dropped request, and the test would show
  // nothing about the caller leaving.
  std::optional<SyncRequest> held;
  {
    auto leaving = own_client();
    leaving->send(mcp::testing::request_line("tavelquorn/export_encrypted",
                                             Json{{"dir", (folders.path() / "e").string()}}, 2));
    // Waiting for the request proves that the handler has already queued it before the client
    // disconnects at the end of the block.
    held = sync->take();
    ASSERT_TRUE(held);
  }
  auto next = own_client();
  const Json listed = call(*next, "tavelquorn/partition_list");
  // This answer has to arrive while the first request is still held and unanswered.
  EXPECT_TRUE(listed.contains("result")) << listed.dump();
  held->reply.send(SyncReplySlot::Answer(Json::object()));  // late, and read by nobody
}

}  // namespace
}  // namespace tq::admin::testing
