// CRC32C (Castagnoli), the checksum of every record, checkpoint and backup
// blob. Uses the SSE4.2 instruction when the CPU has it, a table otherwise;
// both give the same values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace tq::base {

// Continues a CRC32C over more bytes; crc32c_extend(0, data, n) == crc32c(data, n).
uint32_t crc32c_extend(uint32_t crc, const void* data, size_t n);

inline uint32_t crc32c(const void* data, size_t n) { return crc32c_extend(0, data, n); }
inline uint32_t crc32c(std::span<const uint8_t> bytes) { return crc32c(bytes.data(), bytes.size()); }

// The table-only path, for tests that compare it with the hardware path.
uint32_t crc32c_extend_portable(uint32_t crc, const void* data, size_t n);

// Whether this CPU has the CRC32 instruction; crc32c_extend_hardware may be
// called only when it does.
bool crc32c_hardware_available();
uint32_t crc32c_extend_hardware(uint32_t crc, const void* data, size_t n);

}  // namespace tq::base
