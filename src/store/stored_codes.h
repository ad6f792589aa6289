// The product-quantisation codes an open would otherwise compute again from
// every record's embedding: `sidecar.codes` (magic "TQVC") in the store
// folder, one code per key, each with a 64-bit tag of the stored embedding
// bytes it was coded from (code_source_tag), under the fingerprint of the
// codebook that coded them. A code is taken back only when the codebook is
// the same and the record's embedding section has the same tag, so a record
// rewritten, moved or changed since the file was written is coded again and
// nothing else in the store need keep the file current; a code taken back
// needs neither decoding nor normalising its vector.
// Checked whole by a CRC-32C; a file that is missing, damaged, cut short or
// of another format version reads as absent. Replaced whole through a
// unique temporary file, a flush and a rename. Only the holder of the store
// lock writes it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/engine_error.h"
#include "base/object_key.h"
#include "store/file_system.h"
#include "store/replaced_file.h"
#include "vector/codebook.h"
#include "vector/sidecar.h"

namespace tq::store {

inline constexpr std::string_view kStoredCodesName = "sidecar.codes";
inline constexpr uint16_t kStoredCodesFormatVersion = 2;

// What makes two codebooks code alike: their version, model, shape and a
// CRC-32C of their centroids' bytes.
struct CodebookFingerprint {
  uint32_t version = 0;
  std::array<uint8_t, 16> model_id{};
  uint16_t embedding_dim = 0;
  uint16_t num_subquantizers = 0;
  uint16_t centroids_per_subquantizer = 0;
  uint32_t centroids_crc = 0;

  static CodebookFingerprint of(const vector::Codebook& codebook);
  bool operator==(const CodebookFingerprint&) const = default;
};

// The tag of an embedding as a record stores it: a 64-bit hash of its
// half-precision bytes, which decode and normalise to one unit vector only.
uint64_t code_source_tag(std::span<const uint8_t> embedding_bytes);

// A file read back and checked whole; its entries by key, ascending.
class StoredCodes {
 public:
  // None when the file is missing or unusable: unreadable, cut short,
  // failing its checksum, of another version or coded by another codebook.
  static std::optional<StoredCodes> load(const fs::path& dir, const CodebookFingerprint& codebook, FileSystem& fsys);

  size_t size() const { return count_; }
  // The key's code when the file holds one made from a vector with this tag.
  const uint8_t* find(const ObjectKey& key, uint64_t tag) const;
  // Lets the mapped file's pages leave memory; lookups after it read them
  // again from the file. Safe beside lookups on other threads: a pass calls
  // it now and then so that the pages it has looked at do not pile up.
  void let_pages_go() const;

 private:
  explicit StoredCodes(WholeFileBytes file) : file_(std::move(file)) {}
  const uint8_t* entry(size_t i) const { return file_.bytes().data() + first_entry_ + i * stride_; }

  WholeFileBytes file_;
  size_t first_entry_ = 0;
  size_t stride_ = 0;
  size_t count_ = 0;
};

// Replaces the file with every code of an approximate sidecar, `tags`
// holding each slot's tag; refused (InvalidInput) for an exact sidecar or a
// tag list of another length.
IoStatus write_stored_codes(const fs::path& dir, const vector::Sidecar& sidecar, std::span<const uint64_t> tags,
                            FileSystem& fsys);

}  // namespace tq::store
