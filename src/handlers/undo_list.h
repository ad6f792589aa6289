// The daemon's undo list of recent forgets (recent_forgets.json, at most
// 1000 entries of the last 15 minutes) as forget and partition_archive use
// it: held for the length of one destructive operation, so that the room
// they checked before changing the store is still there when they record
// the entries afterwards. The daemon supplies the list; the store lock is
// always taken before the list, never the other way round, and whoever
// holds the list alone never waits for the store.
#pragma once

#include <memory>

#include "mcp/undo_port.h"

namespace tq::handlers {

class SharedUndoList {
 public:
  virtual ~SharedUndoList() = default;
  // The list, held until the returned object is destroyed: no other caller
  // reads or changes it meanwhile.
  virtual std::unique_ptr<mcp::UndoList> hold() = 0;
};

}  // namespace tq::handlers
