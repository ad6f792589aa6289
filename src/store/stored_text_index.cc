#include "store/stored_text_index.h"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "base/crc32c.h"
#include "fts/fts_image.h"
#include "store/coding.h"
#include "store/replaced_file.h"

namespace tq::store {

namespace {

constexpr std::array<uint8_t, 4> kTextIndexMagic = {'T', 'Q', 'F', 'T'};
// Magic, format version and the tokenizer identity's length; the identity
// follows, then the image, then the CRC-32C of everything before it.

std::vector<uint8_t> text_index_head() {
  const std::string identity = fts::tokenizer_identity();
  std::vector<uint8_t> out(kTextIndexMagic.begin(), kTextIndexMagic.end());
  put_u16(out, kStoredTextIndexFormatVersion);
  put_u16(out, static_cast<uint16_t>(identity.size()));
  out.insert(out.end(), identity.begin(), identity.end());
  return out;
}

}  // namespace

std::optional<fts::FtsIndex> load_stored_text_index(const fs::path& dir, bool normalize, FileSystem& fsys) {
  // Mapped where the file system can, so that hundreds of megabytes at a
  // million memories are neither copied nor held beside the index built
  // from them: the pages are let go behind the checksum and the read, as
  // the index grows. The file is only ever replaced whole, never cut short.
  std::optional<WholeFileBytes> file = WholeFileBytes::open(dir / kStoredTextIndexName, fsys);
  if (!file) return std::nullopt;
  const std::span<const uint8_t> bytes = file->bytes();
  const std::vector<uint8_t> head = text_index_head();
  if (bytes.size() < head.size() + 4) return std::nullopt;
  // The head holds the format version and the identity: a file of another
  // version or tokenizer differs in it.
  if (!std::equal(head.begin(), head.end(), bytes.begin())) return std::nullopt;
  const size_t body = bytes.size() - 4;
  if (file->crc32c_of_first(body) != get_u32(bytes.data() + body)) return std::nullopt;
  file->read_in_order();
  std::optional<fts::FtsIndex> index = fts::read_index_image(
      bytes.subspan(head.size(), body - head.size()), [&](std::span<const uint8_t> part) { file->let_go(part); });
  if (!index || index->normalize() != normalize) return std::nullopt;
  return index;
}

IoStatus write_stored_text_index(const fs::path& dir, const fts::FtsIndex& index, FileSystem& fsys) {
  return replace_whole_file(
      dir, kStoredTextIndexName,
      [&](WritableFile& file) -> IoStatus {
        WritebackPacer pacer(file);
        uint32_t crc = 0;
        uint64_t at = 0;
        IoStatus failed;
        const auto send = [&](std::span<const uint8_t> piece) {
          if (auto st = write_all_at(file, at, piece); !st.ok()) {
            failed = std::move(st);
            return false;
          }
          crc = base::crc32c_extend(crc, piece.data(), piece.size());
          at += piece.size();
          pacer.wrote(at, piece.size());
          return true;
        };
        if (!send(text_index_head()) || !fts::write_index_image(index, send)) return failed;
        std::vector<uint8_t> tail;
        put_u32(tail, crc);
        return write_all_at(file, at, tail);
      },
      fsys);
}

}  // namespace tq::store
