// Who may call the administration methods, decided on the kernel's view
// of the program at the other end of the socket: real client processes,
// copies of one small client program run from inside and outside the
// install folder, some with preambles and client names that lie.
#include <gtest/gtest.h>

#include "admin_fixture.h"
#include "base/time.h"
#include "common/run_program.h"

namespace tq::admin::testing {
namespace {

// The daemon's options and the remote preamble both take this value, so the two agree when a
// client declares itself remote.
constexpr std::string_view kRelaySecret = "relay-secret-for-tests";

// Every client here is the same program copied under several names and folders, so a difference in
// the answers comes from where it runs, what it is called and what it sends, not from its
// contents.
class AdminGate : public AdminFixture {
 protected:
  AdminGate() {
    // The paths are resolved first because the kernel reports a running program by its resolved
    // path; a temporary folder reached through a link would otherwise not compare equal.
    install = fs::canonical(places.path()) / "install";
    elsewhere = fs::canonical(places.path()) / "elsewhere";
    fs::create_directories(install);
    fs::create_directories(elsewhere);
    const fs::path peer = fs::path(TQ_TOOLS_DIR) / "tq_admin_test_peer";
    // Real copies are needed: a program started through a symbolic link is reported under the
    // link's target, which would make the inside and outside programs look the same.
    for (const fs::path& copy : {install / "tavelquorn_admin", install / "tavelquorn_stdio",
                                 install / "tavelquorn_relay_client", elsewhere / "tavelquorn_admin"}) {
      fs::copy_file(peer, copy);
    }
  }

  // Builds a daemon apart from the fixture's own one, whose program folder is that of the test.
  // Here daemon_exe points into the install folder, which decides who counts as one of the
  // system's programs. Each daemon made this way shares the fixture's store and services.
  std::unique_ptr<SocketDaemon> daemon_with(bool client_identity) {
    SocketDaemonOptions options;
    options.daemon_exe = install / "tavelquorn_daemon";
    options.client_identity = client_identity;
    options.relay_secret = std::string(kRelaySecret);
    auto d = std::make_unique<SocketDaemon>(options);
    d->services->store_dir = store_dir.path();
    install_admin_methods(*d->services, services);
    return d;
  }

  // The answer the program `peer` gets to one request.
  Json ask(SocketDaemon& d, const fs::path& peer, const std::string& preamble, const std::string& name,
           const std::string& method) {
    // Every request runs in a fresh process, so the daemon judges a new connection each time. A
    // client that prints nothing yields a null answer, which error_message reports as having no
    // error.
    auto run = tq::testing::run_program(peer.string(), {d.socket_path().string(), preamble, name, method, "{}"});
    EXPECT_TRUE(run.success) << run.err;
    return run.out.empty() ? Json() : Json::parse(run.out);
  }

  // Builds a preamble in which a local client names any host program it likes, whether or not that
  // program is the one running.
  static std::string local_claiming(const fs::path& host_exe) {
    return Json{{"tavelquorn_role", "local"}, {"host_exe", host_exe.string()}}.dump();
  }

  TempDir places;
  fs::path install, elsewhere;
};

// Each row is one client process and one request, sent to a daemon with client identity on or off.
// A refusal must carry the exact message, since the wording tells a pending client, a remote one
// and an unknown method apart.
TEST_F(AdminGate, RestsOnTheProgramTheKernelSeesNeverOnWhatTheClientSays) {
  const std::string approval =
      "tavelquorn/inbox_list is not available until this client is approved. next: allow it in TavelQuorn > "
      "Settings > Connected clients, then try again.";
  const std::string remote = Json{{"tavelquorn_role", "remote"}, {"relay_secret", kRelaySecret}}.dump();
  struct Row {
    std::string what;
    bool client_identity;
    fs::path peer;
    std::string preamble;
    std::string name;
    std::string method;
    std::string expected;  // "ok", or the error message
  };
  // The two paths share file name and contents; the folder is the one thing that differs.
  const fs::path admin_inside = install / "tavelquorn_admin";
  const fs::path admin_outside = elsewhere / "tavelquorn_admin";
  // Remote clients are refused before the method name is looked at, so even a name that is no verb
  // gets the remote message. A pending client is told to seek approval for a real verb, open or
  // closed, but an approved client asking for a closed verb hears that the method is unknown. With
  // identity off, open verbs answer without approval while closed ones still depend on the
  // program. Names are matched with their case.
  const std::vector<Row> rows = {
      {"remote", true, install / "tavelquorn_relay_client", remote, "tavelquorn-internal", "tavelquorn/inbox_list",
       "tavelquorn/inbox_list is not available to remote clients"},
      {"remote, not a verb", true, install / "tavelquorn_relay_client", remote, "x", "tavelquorn/nope",
       "tavelquorn/nope is not available to remote clients"},
      {"own program in the install folder", true, admin_inside, "", "tavelquorn-internal", "tavelquorn/inbox_list",
       "ok"},
      {"own program, any name", true, admin_inside, "", "whatever", "tavelquorn/inbox_list", "ok"},
      {"the same program outside the install folder", true, admin_outside, "", "tavelquorn-internal",
       "tavelquorn/inbox_list", approval},
      {"a preamble that names the installed program", true, admin_outside, local_claiming(admin_inside),
       "tavelquorn-internal", "tavelquorn/inbox_list", approval},
      {"the stdio bridge speaking for the installed program", true, install / "tavelquorn_stdio",
       local_claiming(admin_inside), "tavelquorn-internal", "tavelquorn/inbox_list", approval},
      {"pending client, open verb", true, admin_outside, "", "assistant", "tavelquorn/partition_list",
       "tavelquorn/partition_list is not available until this client is approved. next: allow it in TavelQuorn > "
       "Settings > Connected clients, then try again."},
      {"pending client, not a verb", true, admin_outside, "", "assistant", "no/such", "unknown method: no/such"},
      {"pending client, a verb's name in capitals", true, admin_outside, "", "assistant", "tavelquorn/INBOX_LIST",
       "unknown method: tavelquorn/INBOX_LIST"},
      {"approved client, open verb", true, admin_outside, "", "approved-assistant", "tavelquorn/partition_list", "ok"},
      {"approved client, closed verb", true, admin_outside, "", "approved-assistant", "tavelquorn/inbox_list",
       "unknown method: tavelquorn/inbox_list"},
      {"identity off, open verb", false, admin_outside, local_claiming(admin_inside), "tavelquorn-internal",
       "tavelquorn/partition_list", "ok"},
      {"identity off, closed verb", false, admin_outside, local_claiming(admin_inside), "tavelquorn-internal",
       "tavelquorn/forget_connector", "unknown method: tavelquorn/forget_connector"},
      {"own program, a verb's name in capitals", false, admin_inside, "", "tavelquorn-internal",
       "tavelquorn/INBOX_LIST", "unknown method: tavelquorn/INBOX_LIST"},
  };
  auto with_identity = daemon_with(true);
  auto without_identity = daemon_with(false);
  {
    // The daemon is already running, so its settings are changed under their mutex. The approval
    // is for this name together with this program: the same program calling itself assistant stays
    // pending in the rows above.
    std::lock_guard lock(with_identity->services->client_identity->mutex);
    records::KnownClient approved;
    approved.name = "approved-assistant";
    approved.host_exe = admin_outside.string();
    approved.decision = records::Decision::kAllowed;
    approved.first_seen_unix_ms = approved.last_seen_unix_ms = base::now_unix_ms();
    with_identity->services->client_identity->settings.known.push_back(approved);
  }
  for (const Row& row : rows) {
    SocketDaemon& d = row.client_identity ? *with_identity : *without_identity;
    const Json answer = ask(d, row.peer, row.preamble, row.name, row.method);
    if (row.expected == "ok") {
      EXPECT_TRUE(answer.contains("result")) << row.what << ": " << answer.dump();
    } else {
      EXPECT_EQ(error_message(answer), row.expected) << row.what;
      // Each refusal uses JSON-RPC's code for a method not found and carries no data, whatever the
      // reason; the message alone differs.
      EXPECT_EQ(answer["error"]["code"], -32601) << row.what;
      EXPECT_FALSE(answer["error"].contains("data")) << row.what;
    }
  }
}

}  // namespace
}  // namespace tq::admin::testing
