/*
 * Turns records into framed bytes and back. For a data record the size is counted first, then
 * exactly that many bytes are written and closed with a CRC; commit and evict records are appended
 * field by field and get their length patched in. On the way back the caller checks the CRC first,
 * then one frame parser fills either an owned record or a view. The layout is spelled out in the
 * size count, the writers, the parser's fixed offsets and restamp_group_lsn, so a change to it has
 * to reach all of them.
 */
#include "store/record.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/crc32c.h"
#include "store/coding.h"

namespace tq::store {

// The deleted_at bit is derived from the optional itself, so the flag agrees with whether
// write_data_frame emits the 8 time bytes. A record with `deleted` and a deletion time, and
// nothing else set, gives 0x01 | 0x10 = 0x11.
uint8_t RecordHeader::flags_byte() const {
  uint8_t f = 0;
  if (deleted) f |= record_flag::kDeleted;
  if (vector_eligible) f |= record_flag::kVectorEligible;
  if (reserved_04) f |= record_flag::kReserved04;
  if (reserved_08) f |= record_flag::kReserved08;
  if (deleted_at) f |= record_flag::kDeletedAtPresent;
  if (pending) f |= record_flag::kPending;
  if (authoritative) f |= record_flag::kAuthoritative;
  if (injection_flagged) f |= record_flag::kInjectionFlagged;
  return f;
}

// Bit 0x10 is not carried over, as the header stores only the time itself; decode_frame tests that
// bit in the raw flags and fills deleted_at. A caller that skips this step loses the bit on
// re-encoding.
RecordHeader RecordHeader::from_flags(uint8_t f) {
  RecordHeader h;
  h.deleted = f & record_flag::kDeleted;
  h.vector_eligible = f & record_flag::kVectorEligible;
  h.reserved_04 = f & record_flag::kReserved04;
  h.reserved_08 = f & record_flag::kReserved08;
  h.pending = f & record_flag::kPending;
  h.authoritative = f & record_flag::kAuthoritative;
  h.injection_flagged = f & record_flag::kInjectionFlagged;
  return h;
}

// The pointer leads into `sections` and is valid only until that vector changes or goes away.
const Section* DataBody::find(SectionKind kind) const {
  for (const Section& s : sections)
    if (s.kind == kind_byte(kind)) return &s;
  return nullptr;
}

const SectionView* DataView::find(SectionKind kind) const {
  for (const SectionView& s : sections)
    if (s.kind == kind_byte(kind)) return &s;
  return nullptr;
}

namespace {

// Each byte carries 7 bits: 127 takes one byte, 300 takes two (300 >> 7 = 2, which is below 0x80).
// Zero still takes one.
size_t varint_size(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// A data record's encoded length, over owned sections and views alike.
template <class SectionT>
size_t data_record_size(const RecordHeader& h, std::span<const SectionT> sections) {
  // The 5 are flags, block type, visibility and the two dict_id bytes; the 1 is the section count.
  // A record without deletion time or sections is 38 + 4 + 5 + 1 = 48 bytes, and a section of 300
  // bytes adds 1 + 2 + 300 = 303.
  size_t n = kRecordPrefixBytes + kRecordCrcBytes + 5 + (h.deleted_at ? 8 : 0) + 1;
  for (const SectionT& s : sections) n += 1 + varint_size(s.bytes.size()) + s.bytes.size();
  return n;
}

}  // namespace

// The body held decides the size here, while the view form below has no variant and goes by
// record_type. A commit gives 38 + 4 + 8 = 50 bytes, an evict record 42.
size_t Record::encoded_size() const {
  if (const DataBody* data = std::get_if<DataBody>(&body))
    return data_record_size(data->header, std::span<const Section>(data->sections));
  return kRecordPrefixBytes + kRecordCrcBytes + (std::holds_alternative<CommitBody>(body) ? 8 : 0);
}

size_t encoded_size(const RecordView& record) {
  if (record.is_data) return data_record_size(record.data.header, std::span<const SectionView>(record.data.sections));
  return kRecordPrefixBytes + kRecordCrcBytes + (record.record_type == record_type::kCommit ? 8 : 0);
}

void restamp_group_lsn(std::span<uint8_t> framed, uint64_t group_lsn) {
  // The group LSN sits after magic (1), length (4), type (1) and origin LSN (8), hence 14. It must
  // be stored before the CRC is computed, because the CRC covers it. Nothing checks the length, so
  // `framed` has to be exactly one whole record.
  set_u64(framed.data() + 14, group_lsn);
  set_u32(framed.data() + framed.size() - kRecordCrcBytes,
          base::crc32c(framed.data(), framed.size() - kRecordCrcBytes));
}

namespace {

// The one encoding of a record's frame and data body, over owned sections
// and over views alike.
// Writes `n` bytes (data_record_size() of the record) at `start`, through a
// cursor at the places that size counted; returns their end.
template <class SectionT>
uint8_t* write_data_frame(uint8_t* start, size_t n, uint8_t record_type, uint64_t origin_lsn, uint64_t group_lsn,
                          const ObjectKey& key, const RecordHeader& h, std::span<const SectionT> sections) {
  // The count is stored in one byte, so 256 sections would be written as 0 and the frame could not
  // be read back.
  if (sections.size() > kMaxSectionsPerRecord) {
    std::fprintf(stderr, "Record::encode: %zu sections exceed the format limit of %zu per record\n", sections.size(),
                 kMaxSectionsPerRecord);
    std::abort();
  }
  uint8_t* p = start;
  auto put8 = [&p](uint8_t v) { *p++ = v; };
  put8(kRecordMagic);
  set_u32(p, static_cast<uint32_t>(n));
  p += 4;
  put8(record_type);
  set_u64(p, origin_lsn);
  p += 8;
  set_u64(p, group_lsn);
  p += 8;
  p = std::copy(key.bytes.begin(), key.bytes.end(), p);
  put8(h.flags_byte());
  put8(h.block_type);
  put8(h.visibility);
  put8(static_cast<uint8_t>(h.dict_id));
  put8(static_cast<uint8_t>(h.dict_id >> 8));
  if (h.deleted_at) {
    set_u64(p, *h.deleted_at);
    p += 8;
  }
  put8(static_cast<uint8_t>(sections.size()));
  for (const SectionT& s : sections) {
    put8(s.kind);
    // Low 7 bits go first, and the top bit marks that more follow: 300 becomes 0xAC, 0x02. An
    // empty section writes a single 0 byte. The number of bytes must match varint_size().
    for (uint64_t v = s.bytes.size(); ; v >>= 7) {
      if (v < 0x80) {
        put8(static_cast<uint8_t>(v));
        break;
      }
      put8(static_cast<uint8_t>(v | 0x80));
    }
    p = std::copy(s.bytes.begin(), s.bytes.end(), p);
  }
  const size_t body = static_cast<size_t>(p - start);
  // The length field was written from `n` before the body existed, so a disagreement between the
  // count and the writer would leave a frame with a false length. The check runs after the body is
  // written, so it detects a mismatch but does not prevent an overrun.
  if (body + kRecordCrcBytes != n) {
    std::fprintf(stderr, "Record::encode: wrote %zu bytes of a record sized %zu\n", body + kRecordCrcBytes, n);
    std::abort();
  }
  set_u32(p, base::crc32c(start, body));
  return p + kRecordCrcBytes;
}

template <class Bytes, class SectionT>
void append_data_frame(Bytes& out, uint8_t record_type, uint64_t origin_lsn, uint64_t group_lsn,
                       const ObjectKey& key, const RecordHeader& h, std::span<const SectionT> sections) {
  const size_t start = out.size();
  const size_t n = data_record_size(h, sections);
  // Many records are often appended to one buffer: it grows geometrically,
  // never to the exact size of each record in turn.
  if (out.capacity() < start + n) out.reserve(std::max(start + n, 2 * out.capacity()));
  // Growing can move the buffer, so `sections` must not view bytes of `out` itself. The offset
  // `start` stays valid across the move, where a pointer taken earlier would not.
  out.resize(start + n);
  write_data_frame(out.data() + start, n, record_type, origin_lsn, group_lsn, key, h, sections);
}

}  // namespace

void append_data_record(std::vector<uint8_t>& out, uint8_t record_type, uint64_t origin_lsn, uint64_t group_lsn,
                        const ObjectKey& key, const RecordHeader& header, std::span<const SectionView> sections) {
  append_data_frame(out, record_type, origin_lsn, group_lsn, key, header, sections);
}

void append_data_record(base::AppendedBytes& out, uint8_t record_type, uint64_t origin_lsn, uint64_t group_lsn,
                        const ObjectKey& key, const RecordHeader& header, std::span<const SectionView> sections) {
  append_data_frame(out, record_type, origin_lsn, group_lsn, key, header, sections);
}

std::vector<uint8_t> Record::encode() const {
  std::vector<uint8_t> out;
  encode_into(out);
  return out;
}

// The body held picks the layout, while record_type is written as it is. The two must agree, or
// decoding will read the body as something else.
void Record::encode_into(std::vector<uint8_t>& out) const {
  if (const DataBody* data = std::get_if<DataBody>(&body)) {
    append_data_frame(out, record_type, origin_lsn, group_lsn, key, data->header,
                      std::span<const Section>(data->sections));
    return;
  }
  // `out` may already hold other records, so the length and the CRC are taken relative to `start`.
  const size_t start = out.size();
  if (out.capacity() < start + encoded_size()) out.reserve(std::max(start + encoded_size(), 2 * out.capacity()));
  out.push_back(kRecordMagic);
  put_u32(out, 0);  // total_length, patched below
  out.push_back(record_type);
  put_u64(out, origin_lsn);
  put_u64(out, group_lsn);
  out.insert(out.end(), key.bytes.begin(), key.bytes.end());
  if (const CommitBody* commit = std::get_if<CommitBody>(&body)) {
    put_u32(out, commit->member_count);
    put_u32(out, commit->members_crc);
  }
  // The CRC is not appended yet, so its 4 bytes are added: a commit has 46 bytes here and stores
  // 50. The patch must come before the CRC, which covers the length field.
  set_u32(out.data() + start + 1, static_cast<uint32_t>(out.size() - start + kRecordCrcBytes));
  put_u32(out, base::crc32c(out.data() + start, out.size() - start));
}

// Needs at least 4 bytes; check_record_crc tests for that before calling it.
uint32_t record_crc_trailer(std::span<const uint8_t> framed) {
  return get_u32(framed.data() + framed.size() - kRecordCrcBytes);
}

EngineStatus check_record_crc(std::span<const uint8_t> framed) {
  // Without this test the subtraction below would wrap around for inputs of 0 to 3 bytes.
  if (framed.size() < kRecordCrcBytes) return make_err(EngineError::truncated("record too short to carry a CRC"));
  uint32_t stored = record_crc_trailer(framed);
  uint32_t computed = base::crc32c(framed.data(), framed.size() - kRecordCrcBytes);
  if (stored != computed) return make_err(EngineError::crc_mismatch(stored, computed));
  return {};
}

// Groups of 7 bits arrive lowest first: 0xAC, 0x02 gives 44 + (2 << 7) = 300. On an error *pos
// stays where reading stopped, so it cannot be used to retry.
EngineResult<uint64_t> read_varint(std::span<const uint8_t> buf, size_t* pos) {
  uint64_t value = 0;
  for (int i = 0; i < 10; ++i) {
    if (*pos >= buf.size()) return make_err(EngineError::truncated("varint ran past buffer end"));
    uint8_t b = buf[(*pos)++];
    // Nine bytes have filled bits 0 to 62, so the tenth supplies only bit 63 and must not announce
    // another byte.
    if (i == 9) {
      if (b & 0x80) return make_err(EngineError::corrupt("varint did not terminate within 10 bytes"));
      value |= static_cast<uint64_t>(b & 0x01) << 63;
      return value;
    }
    value |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return value;
  }
  return value;  // not reached
}

namespace {

// The two overloads are what lets one parser serve both decoders: this one copies the bytes, the
// other keeps a span into the input.
void add_section(DataBody& data, uint8_t kind, std::span<const uint8_t> bytes) {
  data.sections.push_back(Section{kind, std::vector<uint8_t>(bytes.begin(), bytes.end())});
}
void add_section(DataView& data, uint8_t kind, std::span<const uint8_t> bytes) {
  data.sections.push_back(SectionView{kind, bytes});
}

// The one reading of a record's frame: the fields go to `fields` (a Record
// or a RecordView), a data record's header and sections to `data`. Returns
// the commit body of a commit record.
template <class Fields, class Data>
EngineResult<std::optional<CommitBody>> decode_frame(std::span<const uint8_t> buf, Fields& fields, Data& data) {
  using Answer = std::optional<CommitBody>;
  // The length and the type byte, at offsets 1 to 5, are read before the total length is known, so
  // six bytes are needed first.
  if (buf.size() <= 5) return make_err(EngineError::truncated("record shorter than fixed framing"));
  if (buf[0] != kRecordMagic) return make_err(EngineError::corrupt("bad magic byte"));
  uint32_t total = get_u32(buf.data() + 1);
  // With this and the next check at least 42 bytes are present, which covers the fixed fields and
  // the reads at offsets 38 to 40 below.
  if (total < kEvictRecordBytes) return make_err(EngineError::corrupt("total_length too small to be a real record"));
  if (buf.size() < total) return make_err(EngineError::truncated("record body cut off before total_length"));
  uint8_t type = buf[5];
  if (!is_known_record_type(type)) return make_err(EngineError::corrupt("unknown record_type byte"));

  fields.record_type = type;
  fields.origin_lsn = get_u64(buf.data() + 6);
  fields.group_lsn = get_u64(buf.data() + 14);
  fields.key = ObjectKey::from_bytes(buf.data() + 22);
  fields.total_length = total;

  if (type == record_type::kCommit) {
    if (total != kCommitRecordBytes) return make_err(EngineError::corrupt("commit record has the wrong length"));
    return Answer(CommitBody{get_u32(buf.data() + 38), get_u32(buf.data() + 42)});
  }
  if (type == record_type::kEvict) {
    if (total != kEvictRecordBytes) return make_err(EngineError::corrupt("evict record carries an unexpected payload"));
    return Answer();
  }

  // Bounds below are checked against the buffer handed in, which the callers
  // make exactly total_length bytes long.
  uint8_t flags = buf[38];
  uint8_t block_type = buf[39];
  uint8_t visibility = buf[40];
  if (!(block_type <= 3 || block_type == 255)) return make_err(EngineError::corrupt("unknown block_type byte"));
  if (visibility > 2) return make_err(EngineError::corrupt("unknown visibility byte"));
  // The dict_id occupies offsets 41 and 42, one byte past what the 42-byte minimum guarantees.
  if (buf.size() <= 42) return make_err(EngineError::truncated("header dict_id"));
  data.header = RecordHeader::from_flags(flags);
  data.header.block_type = block_type;
  data.header.visibility = visibility;
  data.header.dict_id = get_u16(buf.data() + 41);
  size_t pos = 43;
  if (flags & record_flag::kDeletedAtPresent) {
    // The deletion time occupies offsets 43 to 50 and pushes the section count from 43 to 51.
    if (buf.size() <= 50) return make_err(EngineError::truncated("header deleted_at"));
    data.header.deleted_at = get_u64(buf.data() + 43);
    pos = 51;
  }
  if (pos >= buf.size()) return make_err(EngineError::truncated("section_count"));
  uint8_t count = buf[pos++];
  data.sections.reserve(count);
  for (uint8_t i = 0; i < count; ++i) {
    if (pos >= buf.size()) return make_err(EngineError::truncated("section kind"));
    uint8_t kind = buf[pos++];
    if (kind > kMaxSectionKind) return make_err(EngineError::corrupt("unknown section kind byte"));
    TQ_ASSIGN_OR_RETURN(uint64_t len, read_varint(buf, &pos));
    // Must come before the sum below: a huge length could wrap pos + len to a small number and
    // pass the bounds test.
    if (len > UINT64_MAX - pos) return make_err(EngineError::truncated("section length overflows"));
    if (pos + len > buf.size()) return make_err(EngineError::truncated("section bytes"));
    add_section(data, kind, buf.subspan(pos, static_cast<size_t>(len)));
    pos += len;
  }
  // The section bounds run to the end of the buffer, CRC included, so this also refuses a section
  // that reaches into the CRC. A 48-byte record without sections ends at 44 = 48 - 4.
  if (pos != static_cast<size_t>(total) - kRecordCrcBytes)
    return make_err(EngineError::corrupt("record has trailing garbage before its CRC"));
  return Answer();
}

}  // namespace

EngineResult<Record> decode_record(std::span<const uint8_t> buf) {
  Record rec;
  DataBody data;
  TQ_ASSIGN_OR_RETURN(std::optional<CommitBody> commit, decode_frame(buf, rec, data));
  // An empty answer stands for both evict and data records, so the type has to tell them apart.
  if (commit) {
    rec.body = *commit;
  } else if (rec.record_type == record_type::kEvict) {
    rec.body = EvictBody{};
  } else {
    rec.body = std::move(data);
  }
  return rec;
}

EngineStatus decode_record_view(std::span<const uint8_t> framed, RecordView& into) {
  // A reused view still holds the previous record. The header is reset because commit and evict
  // records never write it, and clear() keeps the vector's capacity for the next one.
  into.is_data = false;
  into.data.header = RecordHeader{};
  into.data.sections.clear();
  TQ_TRY(decode_frame(framed, into, into.data));
  // Set only after a full decode, so a failed one leaves is_data false. The other fields may then
  // be a mix of old and new values and must not be used.
  into.is_data = is_data_record_type(into.record_type);
  return {};
}

}  // namespace tq::store
