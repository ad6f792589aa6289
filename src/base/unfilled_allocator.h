// Room in a vector made without filling it first: for byte buffers that many
// records are appended to, each written once by its encoding, and lists whose
// every element is written before it is read. Room made by resizing is left
// as the allocator gave it, even for a type with default member values, so
// only the writers touch its pages. Owns nothing beyond std::allocator.
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

namespace tq::base {

template <class T>
struct UnfilledAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnfilledAllocator<U>;
  };
  UnfilledAllocator() = default;
  template <class U>
  UnfilledAllocator(const UnfilledAllocator<U>&) {}
  template <class U>
  void construct(U*) noexcept {
    static_assert(std::is_trivially_copyable_v<U> && std::is_trivially_destructible_v<U>,
                  "an element left unwritten must be one whose bytes are all it is");
  }
  template <class U, class... Args>
  void construct(U* at, Args&&... args) {
    ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

using AppendedBytes = std::vector<uint8_t, UnfilledAllocator<uint8_t>>;

}  // namespace tq::base
