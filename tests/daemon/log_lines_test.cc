/*
 * Pins the text the daemon puts in its log: how durations are shortened, which values switch
 * diagnostics on, and what prefix and escapes a line gets. The first two tests run tables of
 * cases; the last captures finished lines from the log sink.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "local_state/daemon_log.h"
#include "daemon_test_util.h"

namespace tq::daemon {
namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

TEST(DaemonLog, CompactDurations) {
  // The largest unit that fits is used, up to seconds, and trailing zeros are dropped: 12250ns
  // becomes 12.25 microseconds, while 3600s stays as it is. The bytes C2 B5 are the micro sign in
  // UTF-8.
  const struct {
    std::chrono::nanoseconds value;
    const char* text;
  } cases[] = {
      {20s, "20s"},          {1500ms, "1.5s"},         {850ms, "850ms"}, {12250ns, "12.25\xC2\xB5s"},
      {0ns, "0ns"},          {999ns, "999ns"},         {1us, "1\xC2\xB5s"}, {1000001ns, "1.000001ms"},
      {3600s, "3600s"},      {1000000001ns, "1.000000001s"},
  };
  for (const auto& c : cases) EXPECT_EQ(compact_duration(c.value), c.text) << c.value.count();
}

TEST(DaemonLog, DiagnosticsSwitch) {
  // Surrounding spaces are ignored, but a word counts only in all lower or all upper case, so
  // "Yes" is off.
  const struct {
    std::optional<std::string> value;
    bool on;
  } cases[] = {{"1", true},   {" yes ", true}, {"YES", true}, {"TRUE", true}, {"true", true},
               {"Yes", false}, {"True", false}, {"2", false},  {"", false},    {std::nullopt, false}};
  for (const auto& c : cases) EXPECT_EQ(diagnostics_enabled_from(c.value), c.on) << c.value.value_or("<unset>");
}

// Values from outside (a client's name, a path) go into lines whole: no
// line break or terminal control of theirs reaches the log.
TEST(DaemonLog, LinesEscapeControlCharacters) {
  testing::LogCapture capture;
  // C2 9B is one control character, U+009B, in UTF-8; it has to be escaped as a code point, not
  // byte by byte.
  log_line("client \x1b[31mred\nsecond line\x7f \xC2\x9b end");
  diag_line(true, "tab\there");
  diag_line(false, "never written");
  task_line("background");
  // Comparing the whole list also proves that the line passed with false was not written.
  EXPECT_EQ(capture.lines(), (std::vector<std::string>{
                                 "[tavelquorn] client \\u{1b}[31mred\\nsecond line\\u{7f} \\u{9b} end",
                                 "[tavelquorn-daemon diag] tab\\there",
                                 "[tavelquorn-daemon] background",
                             }));
}

}  // namespace
}  // namespace tq::daemon
