// A Keys page message carrying a key's value leaves no copy of it in memory
// handed back to the allocator: every block the reading frees while a test
// watches is searched for the value. The program's allocation functions are
// replaced (for this whole test program) by ones that remember each block's
// size, so that a freed block can be searched whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "account_pages/keys_page.h"
#include "common/temp_dir.h"

namespace {

constexpr std::size_t kHeader = alignof(std::max_align_t);

// What the watching thread looks for; set only while it watches.
thread_local const char* watched_bytes = nullptr;
thread_local std::size_t watched_size = 0;
thread_local int unwiped_frees = 0;

void note_freed(const void* block, std::size_t size) {
  if (watched_bytes == nullptr || size < watched_size) return;
  const char* bytes = static_cast<const char*>(block);
  for (std::size_t i = 0; i + watched_size <= size; ++i) {
    if (std::memcmp(bytes + i, watched_bytes, watched_size) == 0) {
      ++unwiped_frees;
      return;
    }
  }
}

}  // namespace

void* operator new(std::size_t n) {
  void* block = std::malloc(n + kHeader);
  if (block == nullptr) throw std::bad_alloc();
  *static_cast<std::size_t*>(block) = n;
  return static_cast<char*>(block) + kHeader;
}

void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  char* block = static_cast<char*>(p) - kHeader;
  note_freed(p, *reinterpret_cast<std::size_t*>(block));
  std::free(block);
}

void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace tq::account_pages {
namespace {

// Counts the freed blocks that held `secret` while `run` runs.
template <typename Run>
int unwiped_frees_during(std::string_view secret, Run run) {
  unwiped_frees = 0;
  watched_bytes = secret.data();
  watched_size = secret.size();
  run();
  watched_bytes = nullptr;
  return unwiped_frees;
}

TEST(KeysPageWipe, TheWatchSeesAFreedCopy) {
  const std::string_view secret = "watch-me-0123456789-abcdefghij";
  EXPECT_EQ(unwiped_frees_during(secret, [&] { std::string copy(secret); }), 1);
}

TEST(KeysPageWipe, ReadingAMessageLeavesNoCopyOfTheValue) {
  testing::TempDir root("tq-keys-wipe");
  // Long enough that a buffer grown while reading is outgrown, with
  // escapes that the reader resolves piece by piece.
  // The watch looks for the part that reads the same written and read.
  const std::string secret = "sk-live-" + std::string(200, 'q');
  const std::string written = secret + "\\/tail\\\"end";
  const struct {
    const char* what;
    std::string message;
  } cases[] = {
      {"a message that lists", R"({"op":"list","value":")" + written + R"("})"},
      {"a message refused after the value", R"({"op":"list","value":")" + written + R"(","value":"x"})"},
      {"a message refused after the value by its tail", R"({"op":"list","value":")" + written + R"("} tail)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const KeysPageMessage message = keys_page_message(c.message);
    std::string answer;
    EXPECT_EQ(unwiped_frees_during(secret, [&] { answer = keys_page_op(root.path(), message); }), 0);
    EXPECT_EQ(answer.find("sk-live-"), std::string::npos);
  }
}

}  // namespace
}  // namespace tq::account_pages
