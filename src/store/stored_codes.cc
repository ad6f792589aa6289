/*
 * Saves product-quantisation codes to one file and finds them again by key and tag.
 * write_stored_codes streams a head, the entries in key order and a trailing CRC-32C through
 * replace_whole_file. load checks the checksum, head and entry count, then keeps the file's bytes
 * and the numbers that locate an entry, so find can search those bytes directly. Writer and reader
 * each spell out the layout: codes_head, the offsets in load and the entry loop must change
 * together, along with kStoredCodesFormatVersion.
 */
#include "store/stored_codes.h"

#include <xxhash.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "base/crc32c.h"
#include "store/coding.h"
#include "store/replaced_file.h"

namespace tq::store {

namespace {

constexpr std::array<uint8_t, 4> kCodesMagic = {'T', 'Q', 'V', 'C'};
// Magic, format version, the fingerprint (version, model, three sizes,
// centroid checksum) and the entry count.
constexpr size_t kHeadBytes = 4 + 2 + 4 + 16 + 2 + 2 + 2 + 4 + 8;
// The 16-byte key and the 8-byte tag come before each code, which takes one byte per subquantizer:
// 96 subquantizers make an entry of 120 bytes.
constexpr size_t kKeyAndTagBytes = 16 + 8;
// Entries go out in pieces of about this many bytes.
constexpr size_t kWritePieceBytes = 1 << 20;

// The order of these writes fixes the offsets load reads: magic at 0, format version 4, codebook
// version 6, model 10, the three sizes 26, 28 and 30, centroid checksum 32, count 36, and entries
// from 44.
std::vector<uint8_t> codes_head(const CodebookFingerprint& f, uint64_t count) {
  std::vector<uint8_t> out;
  out.insert(out.end(), kCodesMagic.begin(), kCodesMagic.end());
  put_u16(out, kStoredCodesFormatVersion);
  put_u32(out, f.version);
  out.insert(out.end(), f.model_id.begin(), f.model_id.end());
  put_u16(out, f.embedding_dim);
  put_u16(out, f.num_subquantizers);
  put_u16(out, f.centroids_per_subquantizer);
  put_u32(out, f.centroids_crc);
  put_u64(out, count);
  return out;
}

}  // namespace

CodebookFingerprint CodebookFingerprint::of(const vector::Codebook& codebook) {
  CodebookFingerprint f;
  f.version = codebook.version();
  f.model_id = codebook.embedding_model_id();
  f.embedding_dim = codebook.embedding_dim();
  f.num_subquantizers = codebook.num_subquantizers();
  f.centroids_per_subquantizer = codebook.centroids_per_subquantizer();
  const std::vector<float>& centroids = codebook.centroids();
  // Taken over the raw float bytes, so that codebooks with equal version, model and shape but
  // different centroids are told apart.
  f.centroids_crc = base::crc32c(centroids.data(), centroids.size() * sizeof(float));
  return f;
}

// Tags are stored on disk and compared for equality, so with a different hash function the codes
// already written would no longer be found.
uint64_t code_source_tag(std::span<const uint8_t> embedding_bytes) {
  return XXH3_64bits(embedding_bytes.data(), embedding_bytes.size());
}

std::optional<StoredCodes> StoredCodes::load(const fs::path& dir, const CodebookFingerprint& codebook,
                                             FileSystem& fsys) {
  std::optional<WholeFileBytes> file = WholeFileBytes::open(dir / kStoredCodesName, fsys);
  if (!file) return std::nullopt;
  const std::span<const uint8_t> bytes = file->bytes();
  // The smallest valid file is 48 bytes, a 44-byte head and the checksum with no entries. The test
  // also keeps the fixed offsets below within bounds.
  if (bytes.size() < kHeadBytes + 4) return std::nullopt;
  const size_t body = bytes.size() - 4;
  if (file->crc32c_of_first(body) != get_u32(bytes.data() + body)) return std::nullopt;
  const uint8_t* p = bytes.data();
  if (!std::equal(kCodesMagic.begin(), kCodesMagic.end(), p) || get_u16(p + 4) != kStoredCodesFormatVersion) return std::nullopt;
  CodebookFingerprint found;
  found.version = get_u32(p + 6);
  std::memcpy(found.model_id.data(), p + 10, found.model_id.size());
  found.embedding_dim = get_u16(p + 26);
  found.num_subquantizers = get_u16(p + 28);
  found.centroids_per_subquantizer = get_u16(p + 30);
  found.centroids_crc = get_u32(p + 32);
  if (found != codebook) return std::nullopt;
  const uint64_t count = get_u64(p + 36);
  const size_t stride = kKeyAndTagBytes + codebook.num_subquantizers;
  // The division bounds count first, so that count * stride cannot overflow; the product then
  // demands an exact fit. With 240 bytes of entries and a stride of 120, only a count of 2 passes.
  if (count > (body - kHeadBytes) / stride || count * stride != body - kHeadBytes) return std::nullopt;
  StoredCodes out(std::move(*file));
  out.first_entry_ = kHeadBytes;
  out.stride_ = stride;
  out.count_ = static_cast<size_t>(count);
  return out;
}

void StoredCodes::let_pages_go() const { file_.let_go(file_.bytes()); }

const uint8_t* StoredCodes::find(const ObjectKey& key, uint64_t tag) const {
  size_t lo = 0, hi = count_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    // Compares keys as unsigned bytes, so the search depends on the writer's ObjectKey order being
    // the same.
    const int order = std::memcmp(entry(mid), key.bytes.data(), key.bytes.size());
    if (order == 0) {
      const uint8_t* at = entry(mid);
      // Another tag means the code was made from other embedding bytes, so it is a miss. The
      // pointer returned leads into the file's bytes and must not outlive this object.
      return get_u64(at + 16) == tag ? at + kKeyAndTagBytes : nullptr;
    }
    if (order < 0)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}

IoStatus write_stored_codes(const fs::path& dir, const vector::Sidecar& sidecar, std::span<const uint64_t> tags,
                            FileSystem& fsys) {
  if (!sidecar.approximate() || tags.size() != sidecar.size())
    return make_err(IoError(IoErrorKind::InvalidInput, "stored codes need an approximate sidecar and a tag per slot"));
  const std::vector<ObjectKey>& keys = sidecar.keys();
  std::vector<uint32_t> slots(keys.size());
  std::iota(slots.begin(), slots.end(), 0u);
  // Sorts slot numbers instead of the keys, because tags and codes are fetched by slot too. The
  // resulting key order is what find's binary search needs.
  std::sort(slots.begin(), slots.end(), [&](uint32_t a, uint32_t b) { return keys[a] < keys[b]; });
  const std::vector<uint8_t> start = codes_head(CodebookFingerprint::of(*sidecar.codebook()), slots.size());

  return replace_whole_file(
      dir, kStoredCodesName,
      [&](WritableFile& file) -> IoStatus {
        WritebackPacer pacer(file);
        uint32_t crc = 0;
        uint64_t at = 0;
        // Clears the piece last, since the write, the running checksum and the offset all need its
        // contents or size.
        auto send = [&](std::vector<uint8_t>& piece) -> IoStatus {
          TQ_TRY(write_all_at(file, at, piece));
          crc = base::crc32c_extend(crc, piece.data(), piece.size());
          at += piece.size();
          pacer.wrote(at, piece.size());
          piece.clear();
          return {};
        };
        std::vector<uint8_t> piece = start;
        // The extra 256 bytes leave room for the entry that crosses the 1 MiB mark, as the size is
        // tested only after an entry has been added.
        piece.reserve(kWritePieceBytes + 256);
        for (uint32_t slot : slots) {
          piece.insert(piece.end(), keys[slot].bytes.begin(), keys[slot].bytes.end());
          put_u64(piece, tags[slot]);
          const std::vector<uint8_t> code = sidecar.code_at(slot);
          piece.insert(piece.end(), code.begin(), code.end());
          if (piece.size() >= kWritePieceBytes) TQ_TRY(send(piece));
        }
        // The last piece enters the checksum before the checksum is appended, so it covers head
        // and entries but not itself, as load expects. Without entries this piece is just the
        // head.
        crc = base::crc32c_extend(crc, piece.data(), piece.size());
        put_u32(piece, crc);
        return write_all_at(file, at, piece);
      },
      fsys);
}

}  // namespace tq::store
