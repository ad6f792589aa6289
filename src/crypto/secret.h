// Key material in memory: fixed-size secrets and variable-length secret
// buffers whose bytes are overwritten with zeros whenever they are dropped,
// replaced or moved from, on success and failure paths alike. Owns only the
// memory it holds; touches nothing else.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <span>
#include <utility>
#include <vector>

#include "crypto/bytes.h"

namespace tq::crypto {

// Overwrites n bytes at p with zeros in a way the compiler cannot drop.
void wipe(void* p, size_t n);

// Constant-time equality of two byte strings of the same length; strings of
// different lengths are unequal.
bool equal_in_constant_time(ByteView a, ByteView b);

// A secret of exactly N bytes (keys, seeds, shared secrets).
template <size_t N>
class SecretArray {
 public:
  static constexpr size_t kSize = N;

  SecretArray() { bytes_.fill(0); }
  // Copies exactly N bytes; any other length gives all zeros, so callers
  // check lengths first (every reader of outside input here does).
  explicit SecretArray(ByteView from) {
    bytes_.fill(0);
    if (from.size() == N) std::copy(from.begin(), from.end(), bytes_.begin());
  }
  SecretArray(const SecretArray& other) : bytes_(other.bytes_) {}
  SecretArray& operator=(const SecretArray& other) {
    if (this != &other) bytes_ = other.bytes_;
    return *this;
  }
  SecretArray(SecretArray&& other) noexcept : bytes_(other.bytes_) { other.clear(); }
  SecretArray& operator=(SecretArray&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      other.clear();
    }
    return *this;
  }
  ~SecretArray() { clear(); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  static constexpr size_t size() { return N; }
  ByteView view() const { return ByteView(bytes_.data(), N); }
  std::span<uint8_t, N> span() { return std::span<uint8_t, N>(bytes_); }
  uint8_t& operator[](size_t i) { return bytes_[i]; }
  uint8_t operator[](size_t i) const { return bytes_[i]; }
  void clear() { wipe(bytes_.data(), N); }

  bool operator==(const SecretArray& other) const { return equal_in_constant_time(view(), other.view()); }

 private:
  std::array<uint8_t, N> bytes_;
};

using Secret32 = SecretArray<32>;

// A secret of any length (decrypted plaintexts, stored key-store values).
// Growth never leaves an unwiped copy behind: the buffer is sized once.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(size_t size) : bytes_(size, 0) {}
  explicit SecretBytes(ByteView from) : bytes_(from.begin(), from.end()) {}
  SecretBytes(const SecretBytes& other) : bytes_(other.bytes_) {}
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      clear();
      bytes_ = other.bytes_;
    }
    return *this;
  }
  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      clear();
      bytes_ = std::move(other.bytes_);
      other.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { clear(); }

  uint8_t* data() { return bytes_.data(); }
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  ByteView view() const { return ByteView(bytes_.data(), bytes_.size()); }
  // Wipes and empties the buffer.
  void clear() {
    wipe(bytes_.data(), bytes_.size());
    bytes_.clear();
    bytes_.shrink_to_fit();
  }

  bool operator==(const SecretBytes& other) const { return equal_in_constant_time(view(), other.view()); }

 private:
  std::vector<uint8_t> bytes_;
};

// An allocator whose every block is wiped before it is handed back, for
// containers a library fills with secrets in its own way (the texts of a
// parsed message that may carry a key).
template <typename T>
class WipingAllocator {
 public:
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <typename U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, size_t n) noexcept {
    wipe(p, n * sizeof(T));
    std::allocator<T>().deallocate(p, n);
  }
  template <typename U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A text whose buffers are wiped when dropped or outgrown. A short text
// lives inside the object itself: keep the object in wiped memory too
// (a container with a WipingAllocator).
using SecretString = std::basic_string<char, std::char_traits<char>, WipingAllocator<char>>;

// A fresh secret from the operating system's random source.
Secret32 random_secret32();

}  // namespace tq::crypto
