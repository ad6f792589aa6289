// Loading a store's compression dictionaries from its dictionary records
// (record type 5), newest segment first, until the ids found run 1..n
// without a gap. Reads segment files; writes nothing.
#pragma once

#include "store/dictionary.h"
#include "store/file_system.h"

namespace tq::store {

EngineResult<DictionarySet> read_dictionary_record(const fs::path& dir, FileSystem& fsys);

}  // namespace tq::store
