// Browser bookmark stores read by the bookmarks kind: the first byte picks
// the store (Chrome's JSON "Bookmarks", Firefox's "places.sqlite" read
// through a private copy with SQLite, Safari's "Bookmarks.plist" with
// libplist), the rest is the file. Chrome's JSON is also read directly.
//
// What must hold: what every kind must (source_kind_run.h); every folder
// read holds at least one bookmark, and no bookmark has an empty address.
#include <array>
#include <string_view>

#include "fuzz/common/fuzz_check.h"
#include "fuzz/common/source_kind_run.h"
#include "sources/bookmark_stores.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  constexpr std::array<std::string_view, 3> kStores = {"Bookmarks", "places.sqlite", "Bookmarks.plist"};
  const std::string_view name = kStores[data[0] % kStores.size()];
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  tq::fuzz::read_kind_over("bookmarks", name, bytes);
  if (auto folders = tq::sources::chrome_bookmark_roots(bytes); folders.ok()) {
    for (const auto& folder : *folders) {
      TQ_FUZZ_CHECK(!folder.bookmarks.empty(), "a folder without bookmarks was read");
      for (const auto& bookmark : folder.bookmarks) TQ_FUZZ_CHECK(!bookmark.url.empty(), "a bookmark without an address");
    }
  }
  return 0;
}
