// Store engine errors as MCP tool errors: the rows that turn on a full
// disk, a context-window overflow or a recovery detail pick the right code,
// message and log line, and the partition refusals worded as engine errors.
#include "handlers/engine_error_map.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "common/log_capture.h"

namespace tq::handlers {
namespace {

using Kind = EngineError::Kind;
using LogLines = tq::testing::LogCapture;

constexpr std::string_view kDiskFull =
    "the disk is full, so the save was not made; recall still works; next: free some disk space, and saves "
    "usually resume on their own within a minute";

TEST(EngineErrorMap, ToolErrorsOfTheEngineKinds) {
  struct Case {
    const char* name;
    EngineError error;
    int code;
    std::string error_code;
    std::string message;   // empty: the engine's display text
    std::string log_line;  // empty: none
  };
  const EngineError no_space = EngineError::io(IoError::from_os(ENOSPC, "writing seg-3"));
  const EngineError not_empty = EngineError::io(IoError::from_os(ENOTEMPTY, "removing tmp"));
  const std::string io_message =
      "a storage i/o error occurred; next: retry once, then run tavelquorn_admin status and read the server's "
      "stderr log (daemon.stderr.log) for the detail";
  const std::vector<Case> cases = {
      {"disk full", no_space, -32603, "storage_full", std::string(kDiskFull),
       "[tavelquorn_stdio] disk full: " + no_space.io_error()->text()},
      {"quota", EngineError::io(IoError::from_os(EDQUOT)), -32603, "storage_full", std::string(kDiskFull),
       "[tavelquorn_stdio] disk full: " + IoError::from_os(EDQUOT).text()},
      {"access refused", EngineError::io(IoError::from_os(EACCES, "opening seg-1")), -32603, "storage_io", io_message,
       "[tavelquorn_stdio] i/o error: opening seg-1: " + IoError::from_os(EACCES).text()},
      // 39 is a disk-full number elsewhere; here it is "directory not empty".
      {"errno 39", not_empty, -32603, "storage_io", io_message,
       "[tavelquorn_stdio] i/o error: " + not_empty.io_error()->text()},
      {"context window", EngineError(Kind::Embedding, "text of 9000 tokens exceeds the context window of 8192"),
       -32602, "context_window_exceeded",
       "text of 9000 tokens exceeds the context window of 8192; split the text into smaller pieces and call "
       "remember/recall on each piece separately.",
       ""},
      {"Context Window", EngineError(Kind::Embedding, "exceeds the Context Window"), -32603, "embedding_failed",
       "embedding failed: exceeds the Context Window", ""},
      {"recovery, disk full", EngineError::recovery_required("reopen failed: No space left (os error 28)"), -32603,
       "storage_full", std::string(kDiskFull),
       "[tavelquorn_stdio] disk full: reopen failed: No space left (os error 28)"},
      {"recovery", EngineError::recovery_required("torn tail in seg-4"), -32603, "recovery_required",
       "this store needs attention before it can be used further; next: run tavelquorn_admin status, then read "
       "the server's stderr log for the recovery detail",
       "[tavelquorn_stdio] recovery required: torn tail in seg-4"},
      {"store locked", EngineError::store_locked("held by pid 42"), -32603, "store_locked",
       "this store is already open by another process; next: run tavelquorn_admin status to see which process "
       "holds the lock, then stop it or wait and retry",
       "[tavelquorn_stdio] store locked: held by pid 42"},
      {"crc", EngineError::crc_mismatch(0xdeadbeef, 1), -32603, "store_corrupt", "", ""},
      {"truncated", EngineError::truncated("seg-2 at 100"), -32603, "store_corrupt", "", ""},
      {"partition", EngineError(Kind::PartitionNotFound, "no such partition: X"), -32602, "partition_not_found",
       "partition not found: no such partition: X", ""},
      {"cross edge", EngineError(Kind::CrossPartitionEdge, "a -> b"), -32602, "cross_partition_edge", "", ""},
      {"backup", EngineError::backup("no key"), -32603, "internal", "backup/restore: no key", ""},
      {"dictionary", EngineError::dictionary_unavailable(3), -32603, "internal", "", ""},
  };
  LogLines log;
  for (const Case& c : cases) {
    const mcp::RpcError e = engine_error_to_mcp_error(c.error);
    EXPECT_EQ(e.code, c.code) << c.name;
    ASSERT_TRUE(e.data.has_value()) << c.name;
    EXPECT_EQ(*e.data, (mcp::Json{{"status", "error"}, {"error_code", c.error_code}})) << c.name;
    EXPECT_EQ(e.message, c.message.empty() ? c.error.to_string() : c.message) << c.name;
    const std::vector<std::string> lines = log.taken();
    if (c.log_line.empty()) {
      EXPECT_TRUE(lines.empty()) << c.name << ": " << (lines.empty() ? "" : lines[0]);
    } else {
      EXPECT_EQ(lines, std::vector<std::string>{c.log_line}) << c.name;
    }
  }
}

TEST(EngineErrorMap, PartitionRefusalsReadAsEngineErrors) {
  EXPECT_EQ(unknown_partition_target_error("work \"x\"", "01ARZ3NDEKTSV4RRFFQ69G5FAV").message,
            "partition not found: no active partition named \"work \\\"x\\\"\"; next: call partition_list to see the "
            "names, or partition_create to make it");
  EXPECT_EQ(unknown_partition_target_error("id:01ARZ3NDEKTSV4RRFFQ69G5FAV", "01ARZ3NDEKTSV4RRFFQ69G5FAV").message,
            "partition not found: no such partition: 01ARZ3NDEKTSV4RRFFQ69G5FAV; next: call partition_list to see "
            "every partition's id, archived ones included");
  const mcp::RpcError reserved = check_importer_partition_name(" Gmail ", {"Slack", "Gmail"});
  EXPECT_EQ((*reserved.data)["error_code"], "reserved_partition_name");
  EXPECT_EQ(reserved.message,
            "reserved partition name: \"Gmail\" is reserved for the partitions private importers write into (Gmail, "
            "Slack), so a remote connection cannot create, rename to or restore under it; pick a different name");
}

}  // namespace
}  // namespace tq::handlers
