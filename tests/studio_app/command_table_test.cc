// The page's command table driven headless through the dispatcher: each
// message in turn, and the reply's exact text on the wire (keys in order).
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "common/file_contents.h"
#include "common/run_program.h"
#include "common/scoped_env.h"
#include "studio/project_meta.h"
#include "studio/trash_marks.h"
#include "studio_fixture.h"
#include "common/json_literal.h"

using tq::testing::json_literal;

namespace tq::studio_app {
namespace {

using testing::StudioTest;

// Steps past each replacement, so text just put in is not searched again. The pattern must not be
// empty: an empty one matches at every position and the loop would never end.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  return text;
}

// Adds to the studio fixture a way to compare whole replies as text. Tests that need just one
// field of a reply use the fixture's command() instead, which takes the command name and its
// arguments and gives back the parsed reply.
class CommandTable : public StudioTest {
 protected:
  // The reply's wire text with the sites root written as $ROOT.
  std::string wire(const std::string& message) {
    // The message goes in as raw text, just as the page would send it, so the dispatcher's own
    // parsing is part of what is tested.
    dispatch_command(studio, message);
    const Json parsed = Json::parse(message);
    // The reply is looked up by the id the message carried. A message without an id is answered
    // with "id":null, so a missing id is looked up as null too.
    const Json reply = page.reply(parsed.value("id", Json(nullptr)));
    // The sites folder is a temporary one whose path changes from run to run. Writing it as $ROOT
    // lets a case spell out a "dir" such as $ROOT/cafe-and-bar in full.
    return replace_all(page_json_text(reply), sites.path().string(), "$ROOT");
  }
  // Keeps a service address from the developer's own environment out of these tests. The replies
  // below count on Live being off: "liveOn":false in the state, and the refusals of previews.list
  // and task.start.
  tq::testing::ScopedEnv no_live_url{"TAVELQUORN_LIVE_URL", std::nullopt};
};

// The cases share one studio and run from top to bottom, so most replies rest on what earlier
// messages left behind. Adding, removing or moving a case can change the expected text of those
// after it, above all the project lists and the names waiting for backup.
TEST_F(CommandTable, RepliesCarryTheirKeysInWireOrder) {
  // One character over the longest name: id 7 sends 61 and gets back a name of 60, with a slug cut
  // to 40.
  const std::string sixty_one(61, 'x');
  // A message as the page sends it and the exact reply text, with the keys in the order they are
  // written.
  struct Case {
    std::string message;
    std::string reply;
  };
  // Some chains to keep whole: ids 5 and 6 create the same name, so the second slug gets "-2", and
  // the unknown kind "poster" becomes "site". Id 14 saves four messages and id 15 loads two, since
  // the system role and the empty content are dropped. Id 19 gives no "on" value, which turns
  // backup off, and so id 20 is refused. Id 25 moves cafe-and-bar-2 to the Trash, so id 30 may not
  // publish it and id 31 no longer lists it.
  const Case cases[] = {
      {R"({"id":1,"cmd":"app.version"})", R"({"kind":"reply","id":1,"ok":true,"data":{"version":"2.1.2"}})"},
      {R"({"cmd":"app.version"})", R"({"kind":"reply","id":null,"ok":true,"data":{"version":"2.1.2"}})"},
      {R"({"id":"a","cmd":7})", R"({"kind":"reply","id":"a","ok":false,"error":"Unknown command: "})"},
      {R"({"id":2,"cmd":"App.version"})", R"({"kind":"reply","id":2,"ok":false,"error":"Unknown command: App.version"})"},
      {R"({"id":3,"cmd":"state"})",
       R"({"kind":"reply","id":3,"ok":true,"data":{"signedIn":false,"liveOn":false,"root":"$ROOT","version":"2.1.2","backup":true,"backupAuto":{"on":true,"code":"idle","lastOk":0,"waiting":[],"problem":null},"accountDomain":"tavelquorn.com","sitesDomain":"tavelquorn.site"}})"},
      {R"({"id":4,"cmd":"project.create","args":{"name":"   "}})",
       R"({"kind":"reply","id":4,"ok":false,"error":"Give it a name."})"},
      {R"({"id":5,"cmd":"project.create","args":{"name":"Café & Bar","kind":"flyer"}})",
       R"({"kind":"reply","id":5,"ok":true,"data":{"slug":"cafe-and-bar","name":"Café & Bar","kind":"flyer","dir":"$ROOT/cafe-and-bar"}})"},
      {R"({"id":6,"cmd":"project.create","args":{"name":"Café & Bar","kind":"poster"}})",
       R"({"kind":"reply","id":6,"ok":true,"data":{"slug":"cafe-and-bar-2","name":"Café & Bar","kind":"site","dir":"$ROOT/cafe-and-bar-2"}})"},
      {R"({"id":7,"cmd":"project.create","args":{"name":")" + sixty_one + R"("}})",
       R"({"kind":"reply","id":7,"ok":true,"data":{"slug":")" + std::string(40, 'x') + R"(","name":")" +
           std::string(60, 'x') + R"(","kind":"site","dir":"$ROOT/)" + std::string(40, 'x') + R"("}})"},
      {R"({"id":8,"cmd":"projects.list"})",
       R"({"kind":"reply","id":8,"ok":true,"data":{"projects":[{"slug":"cafe-and-bar","name":"Café & Bar","kind":"flyer","version":0,"publishedVersion":null},{"slug":"cafe-and-bar-2","name":"Café & Bar","kind":"site","version":0,"publishedVersion":null},{"slug":")" +
           std::string(40, 'x') + R"(","name":")" + std::string(60, 'x') +
           R"(","kind":"site","version":0,"publishedVersion":null}]}})"},
      {R"({"id":9,"cmd":"files.tree","args":{"slug":"My-Site"}})",
       R"({"kind":"reply","id":9,"ok":false,"error":"\"My-Site\" is not a valid site name"})"},
      {R"({"id":10,"cmd":"files.tree","args":{"slug":"cafe-and-bar"}})",
       R"({"kind":"reply","id":10,"ok":true,"data":{"files":[]}})"},
      {R"({"id":11,"cmd":"open_url","args":{"url":"https://live.tavelquorn.site:8443/a?b"}})",
       R"({"kind":"reply","id":11,"ok":true,"data":true})"},
      {R"({"id":12,"cmd":"open_url","args":{"url":"http://tavelquorn.com/"}})",
       R"({"kind":"reply","id":12,"ok":false,"error":"That link isn't one this app opens."})"},
      {R"({"id":13,"cmd":"transcript.load","args":{"slug":"cafe-and-bar"}})",
       R"({"kind":"reply","id":13,"ok":true,"data":{"messages":[]}})"},
      {R"({"id":14,"cmd":"transcript.save","args":{"slug":"cafe-and-bar","messages":[{"role":"user","content":"hi","extra":1},{"role":"system","content":"x"},{"role":"assistant","content":""},{"role":"assistant","content":"ok","quiet":true}]}})",
       R"({"kind":"reply","id":14,"ok":true,"data":true})"},
      {R"({"id":15,"cmd":"transcript.load","args":{"slug":"cafe-and-bar"}})",
       R"({"kind":"reply","id":15,"ok":true,"data":{"messages":[{"role":"user","content":"hi","quiet":false},{"role":"assistant","content":"ok","quiet":true}]}})"},
      {R"({"id":16,"cmd":"backup.auto"})", R"({"kind":"reply","id":16,"ok":true,"data":{"on":true,"code":"idle","lastOk":0,"waiting":["Café & Bar","Café & Bar",")" + std::string(60, 'x') + R"("],"problem":null}})"},
      {R"({"id":17,"cmd":"backup.status","args":{"id":"ABC","slug":"cafe-and-bar"}})",
       R"({"kind":"reply","id":17,"ok":true,"data":{"done":0,"total":0}})"},
      {R"({"id":18,"cmd":"backup.cancel","args":{}})", R"({"kind":"reply","id":18,"ok":true,"data":true})"},
      {R"({"id":19,"cmd":"backup.setAll"})", R"({"kind":"reply","id":19,"ok":true,"data":{"on":false,"code":"idle","lastOk":0,"waiting":["Café & Bar","Café & Bar",")" + std::string(60, 'x') + R"("],"problem":null}})"},
      {R"({"id":20,"cmd":"backup.sync","args":{"slug":"cafe-and-bar"}})",
       R"({"kind":"reply","id":20,"ok":false,"error":"Backup is turned off, so nothing was saved. Turn it on in the sidebar."})"},
      {R"({"id":21,"cmd":"backup.sync","args":{"slug":"-a"}})",
       R"({"kind":"reply","id":21,"ok":false,"error":"\"-a\" is not a valid site name"})"},
      {R"({"id":22,"cmd":"backup.delete","args":{"id":"0123456789abcdef0123456789ABCDEF"}})",
       R"({"kind":"reply","id":22,"ok":false,"error":"That is not a backup id."})"},
      {R"({"id":23,"cmd":"project.delete","args":{"slug":"cafe-and-bar"}})",
       R"({"kind":"reply","id":23,"ok":false,"error":"Move it to the Trash first."})"},
      {R"({"id":24,"cmd":"project.trash","args":{"slug":"nothing-here"}})",
       R"({"kind":"reply","id":24,"ok":false,"error":"This folder is not a Studio project."})"},
      {R"({"id":25,"cmd":"project.trash","args":{"slug":"cafe-and-bar-2"}})",
       R"({"kind":"reply","id":25,"ok":true,"data":{"trashed":"cafe-and-bar-2"}})"},
      {R"({"id":26,"cmd":"trash.purge","args":{"slug":"cafe-and-bar"}})",
       R"({"kind":"reply","id":26,"ok":false,"error":"That project is not in the trash."})"},
      {R"({"id":27,"cmd":"trash.purge","args":{"id":"nope"}})",
       R"({"kind":"reply","id":27,"ok":false,"error":"That is not a project id."})"},
      {R"({"id":28,"cmd":"previews.list"})",
       R"({"kind":"reply","id":28,"ok":false,"error":"Live is switched off on this computer, or this computer isn't signed in to TavelQuorn."})"},
      {R"({"id":29,"cmd":"task.start","args":{"text":"make it"}})",
       R"({"kind":"reply","id":29,"ok":false,"error":"Live is switched off on this computer, or this computer isn't signed in to TavelQuorn."})"},
      {R"({"id":30,"cmd":"project.publish","args":{"slug":"cafe-and-bar-2"}})",
       R"({"kind":"reply","id":30,"ok":false,"error":"This project is in the Trash. Restore it first."})"},
      {R"({"id":31,"cmd":"projects.list"})",
       R"({"kind":"reply","id":31,"ok":true,"data":{"projects":[{"slug":"cafe-and-bar","name":"Café & Bar","kind":"flyer","version":0,"publishedVersion":null},{"slug":")" +
           std::string(40, 'x') + R"(","name":")" + std::string(60, 'x') +
           R"(","kind":"site","version":0,"publishedVersion":null}]}})"},
  };
  // The message is printed on a mismatch to show which case failed. The loop then goes on, so one
  // broken step early in a chain can show up as several failures; the first one is the one to
  // read.
  for (const Case& c : cases) EXPECT_EQ(wire(c.message), c.reply) << c.message;
  // Two links were asked for, and just the https one of id 11 may reach the opener. The http link
  // of id 12 must be refused before anything is opened, not merely answered with an error.
  EXPECT_EQ(opened, std::vector<std::string>{"https://live.tavelquorn.site:8443/a?b"});
}

// Silence covers text that is not JSON, JSON that is not an object, a key given twice and anything
// after the first object. A repeated key is refused even when both values are the same, as in
// "twice", and also when it sits inside the arguments, as in "deep".
TEST_F(CommandTable, MessagesThatAreNotObjectsGetNoReply) {
  // Nor do messages that one reader could take one way and another reader
  // another way.
  for (const char* text : {"not json", "[1,2]", "\"app.version\"", "42",
                           R"({"id":"twice","cmd":"app.version","cmd":"app.version"})",
                           R"({"id":"deep","cmd":"app.version","args":{"a":1,"a":2}})",
                           R"({"id":"tail","cmd":"app.version"} {"id":"more"})"}) {
    // The last three texts carry an id and a known command, so a lenient parser would have
    // answered them. That is what makes them a test of strictness.
    dispatch_command(studio, text);
  }
  // A good message goes last as a marker: once its reply is there, the replies the page holds can
  // be counted.
  dispatch_command(studio, R"({"id":"last","cmd":"app.version"})");
  page.reply("last");
  // The one reply is the marker's own. If any of the seven texts before it had been answered, the
  // count would be higher.
  ASSERT_EQ(page.all().size(), 1u);
}

// A save without a list of messages must be an error and not count as an empty conversation,
// because writing an empty list would wipe out what was stored.
TEST_F(CommandTable, SavingAConversationWithoutMessagesKeepsTheOldOne) {
  command("project.create", json_literal(R"json({"name":"Menu"})json"));
  // This must succeed before the test can go on: without a stored conversation there would be
  // nothing for the bad saves to destroy.
  ASSERT_TRUE(command("transcript.save", json_literal(R"json({"slug":"menu","messages":[{"role":"user","content":"keep me"}]})json"))["ok"]);
  // The file's whole text is kept, not its parsed form, so even a rewrite with the same content in
  // another layout would be noticed.
  const std::string before = tq::testing::file_text(sites.path() / "menu/.tavelquorn/transcript.json");
  // One request leaves the messages out and the other sends a string in their place. Both must end
  // in the same refusal.
  for (const Json& args : {Json(json_literal(R"json({"slug":"menu"})json")), Json(json_literal(R"json({"slug":"menu","messages":"no"})json"))}) {
    const Json reply = command("transcript.save", args);
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["error"], "The conversation was not saved: it arrived without its messages.");
  }
  EXPECT_EQ(tq::testing::file_text(sites.path() / "menu/.tavelquorn/transcript.json"), before);
  // The backup queue is shared with other threads, so it is read under its own mutex.
  std::lock_guard lock(studio->backup_queue.mutex);
  // The project still waits for its backup: the refused saves must not take it off the queue.
  EXPECT_TRUE(studio->backup_queue.value.contains("menu"));
}

// Covers both limits at once: the number of messages kept and the length of a single one. What
// goes over is cut off and the save still succeeds.
TEST_F(CommandTable, SavedConversationsAreCutToTheirLimits) {
  command("project.create", json_literal(R"json({"name":"Menu"})json"));
  Json messages = Json::array();
  // Each message carries its own number, so the first one left in the file tells how many were
  // dropped from the front.
  for (int i = 0; i < 250; ++i) messages.push_back({{"role", "user"}, {"content", "m" + std::to_string(i)}});
  // This last message is over the length limit: 25000 letters, then U+2028, a line separator that
  // takes three bytes in UTF-8.
  messages.push_back({{"role", "assistant"}, {"content", std::string(25000, 'y') + "\u2028"}});
  ASSERT_EQ(command("transcript.save", {{"slug", "menu"}, {"messages", messages}})["data"], true);
  const Json stored = Json::parse(tq::testing::file_text(sites.path() / "menu/.tavelquorn/transcript.json"));
  // 250 user messages and one from the assistant make 251. The newest 200 are kept, so the first
  // 51, m0 to m50, are gone.
  ASSERT_EQ(stored.size(), 200u);
  EXPECT_EQ(stored[0]["content"], "m51");
  // The last entry is the assistant's message, cut from the end to 20000. size() counts bytes, and
  // as each letter here is one byte, the cut falls within the letters and the separator is gone.
  EXPECT_EQ(stored[199]["content"].get<std::string>().size(), 20000u);
}

// Checks the gate that lets one build task run at a time: shut while a task runs, and open again
// even after a task that failed.
TEST_F(CommandTable, OneBuildTaskAtATime) {
  // Set by hand to stand for a task under way, so no real worker is needed to get the refusal.
  studio->task_running = true;
  EXPECT_EQ(command("task.start", json_literal(R"json({"text":"x"})json"))["error"], "Still working on the last ask.");
  // No worker will clear a flag that was set by hand, so the test must do it or the next ask would
  // be refused as well.
  studio->task_running = false;
  // Live is off here, so the task's worker answers and opens the gate again.
  EXPECT_EQ(command("task.start", json_literal(R"json({"text":"x"})json"))["ok"], false);
  // The reply and the clearing of the flag are separate steps of the worker, so the flag may still
  // be up when the reply is in. Up to 5000 waits of one millisecond give it at least five seconds
  // before the test fails.
  for (int i = 0; i < 5000 && studio->task_running.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_FALSE(studio->task_running.load());
}

// Covers how the backup switch is read from its file and how it is written back, for one file with
// an unusable "on" and one with a proper one.
TEST_F(CommandTable, TheSwitchIsWrittenWithItsOtherKeysKept) {
  testing::write_text(account.path() / "studio_backup.json", R"({"on":"yes","other":1})");
  // The string "yes" is not a true or false value, so the switch reads as off.
  EXPECT_EQ(command("backup.auto")["data"]["on"], false);
  command("backup.setAll", json_literal(R"json({"on":true})json"));
  // With an unusable "on" the old file is not built upon: it is written anew and "other" is
  // dropped. Keys are kept just when "on" was a real boolean, as in the second half.
  EXPECT_EQ(tq::testing::file_text(account.path() / "studio_backup.json"), R"({"on":true})");
  testing::write_text(account.path() / "studio_backup.json", R"({"on":true,"lastOk":-5,"other":1})");
  // A value held in memory that differs from the file's -5, so the next answer shows which of the
  // two is reported.
  studio->backup_status.value.last_ok = 77;
  EXPECT_EQ(command("backup.auto")["data"]["lastOk"], 77);
  command("backup.setAll", json_literal(R"json({"on":false})json"));
  // Only "on" has changed. The other keys stay in place and in order, even the negative lastOk
  // that the answer above did not use.
  EXPECT_EQ(tq::testing::file_text(account.path() / "studio_backup.json"), R"({"on":false,"lastOk":-5,"other":1})");
}

}  // namespace
}  // namespace tq::studio_app

namespace tq::studio_app {
namespace {

TEST_F(CommandTable, ACopyGoesToDownloadsUnderAFreeNameWithoutConflictCopies) {
  // Downloads is looked up under HOME, so pointing it at the test's own folder keeps the zip files
  // out of the real one.
  tq::testing::ScopedEnv home{"HOME", account.path().string()};
  EXPECT_EQ(command("project.create", json_literal(R"json({"name":"Menu"})json"))["ok"], true);
  // A project that was just created has nothing to pack, and that is an error rather than an empty
  // zip.
  EXPECT_EQ(command("project.download", json_literal(R"json({"slug":"menu"})json"))["error"],
            "Nothing has been made yet, so there is nothing to download.");
  testing::write_text(sites.path() / "menu/index.html", "<h1>menu</h1>");
  // This copy has its original, index.html, beside it, so it must be left out of the zip.
  testing::write_text(sites.path() / "menu/index.conflict.html", "theirs");
  // There is no about.html here, so this is an ordinary file in spite of its name and must be
  // packed. Going by the name alone would lose it.
  testing::write_text(sites.path() / "menu/about.conflict.html", "kept: nothing it copies");
  const Json first = command("project.download", json_literal(R"json({"slug":"menu"})json"));
  ASSERT_EQ(first["ok"], true) << first;
  EXPECT_EQ(first["data"]["path"], (account.path() / "Downloads/menu.zip").string());
  // The first zip is still there, so the second download takes the next free name and does not
  // overwrite it.
  EXPECT_EQ(command("project.download", json_literal(R"json({"slug":"menu"})json"))["data"]["path"],
            (account.path() / "Downloads/menu-2.zip").string());
  // The archive is opened with Python's zipfile, so a reader other than the app's own code has to
  // accept it. It prints each entry's name and its compression method.
  const tq::testing::ProgramRun listed = tq::testing::run_program(
      "/usr/bin/python3", {"-c",
                           "import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                           "print(' '.join(f'{i.filename}:{i.compress_type}' for i in z.infolist()))",
                           (account.path() / "Downloads/menu.zip").string()});
  // Method 8 is deflate. The two entries come in name order, and neither index.conflict.html nor
  // anything from the project's .tavelquorn folder is among them.
  EXPECT_EQ(listed.out, "about.conflict.html:8 index.html:8\n");
  // A download ends by opening the folder that holds the zip, not the zip itself.
  EXPECT_EQ(opened.back(), (account.path() / "Downloads").string());
}

}  // namespace
}  // namespace tq::studio_app

namespace tq::studio_app {
namespace {

// Every command the table runs off the window's thread goes through the
// workspace's bodies, which must know it; the rest never reach them.
TEST(CommandRows, WorkerCommandsAreTheWorkspacesBodies) {
  for (const CommandRow& row : command_table()) {
    // Checks both directions: a row that runs elsewhere but is unknown to the workspace fails, and
    // so does a row that runs here though the workspace claims it.
    EXPECT_EQ(row.runs != RunsOn::kHere, studio::is_worker_command(row.name)) << row.name;
    if (row.runs == RunsOn::kHere) {
      // A row that runs here has no workspace body behind it, so without a function of its own
      // there would be nothing to call.
      EXPECT_NE(row.run, nullptr) << row.name;
    }
  }
}

}  // namespace
}  // namespace tq::studio_app
