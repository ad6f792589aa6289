// The reader of the project stream's rows, over one JSON text from the
// service.
// What must hold: nothing crashes; a row that reads gives the same entry,
// signed text and hash when it is written back as a row and read again.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz/common/fuzz_check.h"
#include "studio/project_stream.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tq;
  const auto row = nlohmann::ordered_json::parse(std::string_view(reinterpret_cast<const char*>(data), size), nullptr,
                                                 false);
  if (row.is_discarded()) return 0;
  const auto entry = studio::parse_project_entry(row);
  if (!entry) return 0;
  const auto again = studio::parse_project_entry(studio::project_entry_json(*entry));
  TQ_FUZZ_CHECK(again.has_value(), "a row that read does not read again once written");
  TQ_FUZZ_CHECK(studio::project_entry_signing_text(*again, "acct") == studio::project_entry_signing_text(*entry, "acct"),
                "a row's signed text changed through writing it");
  TQ_FUZZ_CHECK(studio::project_entry_hash(*again, "acct") == studio::project_entry_hash(*entry, "acct"),
                "a row's hash changed through writing it");
  return 0;
}
