// A Keys page message carrying a key's value leaves no copy of it in memory
// handed back to the allocator: every block the reading frees while a test
// watches is searched for the value. The program's allocation functions are
// replaced (for this whole test program) by ones that remember each block's
// size, so that a freed block can be searched whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>

#include "account_pages/keys_page.h"
#include "common/temp_dir.h"

namespace {

constexpr std::size_t kHeader = alignof(std::max_align_t);

// The room in front of a block of this alignment, which ends in its size.
std::size_t header_bytes(std::align_val_t align) { return std::max(kHeader, static_cast<std::size_t>(align)); }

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

// Every form of the allocation functions is replaced, so that no block
// comes from the library's own (a sanitizer's among them) without the size
// in front of it that the release reads: std::stable_sort takes its buffer
// from the nothrow form. An over-aligned block keeps the size just before
// it too, behind room of its alignment.
void* operator new(std::size_t n, std::align_val_t align, const std::nothrow_t&) noexcept {
  const std::size_t header = header_bytes(align);
  void* block = nullptr;
  if (static_cast<std::size_t>(align) <= kHeader)
    block = std::malloc(n + header);
  else if (::posix_memalign(&block, static_cast<std::size_t>(align), n + header) != 0)
    block = nullptr;
  if (block == nullptr) return nullptr;
  char* p = static_cast<char*>(block) + header;
  std::memcpy(p - sizeof n, &n, sizeof n);
  return p;
}

void operator delete(void* p, std::align_val_t align) noexcept {
  if (p == nullptr) return;
  std::size_t n = 0;
  std::memcpy(&n, static_cast<char*>(p) - sizeof n, sizeof n);
  note_freed(p, n);
  std::free(static_cast<char*>(p) - header_bytes(align));
}

namespace {

constexpr std::align_val_t kPlain{kHeader};

void* allocated_or_thrown(void* p) {
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, kPlain, t); }
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, kPlain, t); }
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t& t) noexcept {
  return operator new(n, a, t);
}
void* operator new(std::size_t n) { return allocated_or_thrown(operator new(n, kPlain, std::nothrow)); }
void* operator new[](std::size_t n) { return allocated_or_thrown(operator new(n, kPlain, std::nothrow)); }
void* operator new(std::size_t n, std::align_val_t a) { return allocated_or_thrown(operator new(n, a, std::nothrow)); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocated_or_thrown(operator new(n, a, std::nothrow)); }

void operator delete(void* p) noexcept { operator delete(p, kPlain); }
void operator delete[](void* p) noexcept { operator delete(p, kPlain); }
void operator delete(void* p, std::size_t) noexcept { operator delete(p, kPlain); }
void operator delete[](void* p, std::size_t) noexcept { operator delete(p, kPlain); }
void operator delete(void* p, const std::nothrow_t&) noexcept { operator delete(p, kPlain); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { operator delete(p, kPlain); }
void operator delete[](void* p, std::align_val_t a) noexcept { operator delete(p, a); }
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept { operator delete(p, a); }
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept { operator delete(p, a); }
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept { operator delete(p, a); }
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept { operator delete(p, a); }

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
