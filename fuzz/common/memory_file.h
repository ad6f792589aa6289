// Readers that take a file, fed from fuzz input: a ReadableFile over bytes
// in memory (for the store's readers), and a descriptor over the same bytes
// (for readers of a pipe), made with memfd_create so that nothing touches a
// disk.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "store/file_system.h"

namespace tq::fuzz {

class MemoryFile : public store::ReadableFile {
 public:
  explicit MemoryFile(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  IoResult<size_t> read_at(uint64_t offset, uint8_t* out, size_t n) const override {
    if (offset >= bytes_.size()) return size_t{0};
    const size_t got = static_cast<size_t>(std::min<uint64_t>(n, bytes_.size() - offset));
    std::memcpy(out, bytes_.data() + offset, got);
    return got;
  }
  IoResult<uint64_t> length() const override { return static_cast<uint64_t>(bytes_.size()); }

  const std::vector<uint8_t>& bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

// A descriptor positioned at the start of the bytes; the caller closes it.
inline int memory_fd(std::string_view bytes) {
  const int fd = memfd_create("tq-fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
  return fd;
}

// Everything written to a memory descriptor, read back from its start.
inline std::string memory_fd_contents(int fd) {
  std::string out;
  if (lseek(fd, 0, SEEK_SET) != 0) std::abort();
  char buffer[65536];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0) std::abort();
    if (n == 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace tq::fuzz
