/*
 * Expands dictionary-compressed record sections and creates them, with zstd doing the coding. On
 * reading, decode_sections looks up the record's dictionary in a DictionarySet, checks each
 * wrapper's kind byte and declared length, and hands the frame to one of two expanders chosen by
 * that length. On writing, compress_section builds the same wrapper around a frame from a
 * SectionCompressor. Dictionaries come out of train_dictionary, and dictionary_record_body gives
 * them the form in which they are stored. Failures come back as error results, except in training,
 * where they mean no dictionary.
 */
#include "store/dictionary.h"

#include <zdict.h>
#include <zstd.h>

#include <algorithm>
#include <memory>

#include "store/coding.h"

namespace tq::store {

namespace {

// Largest declared length, in bytes, for which decode_sections allocates the whole output up
// front; above it the buffer starts at this size and grows.
constexpr uint64_t kOneShotLimit = 1048576;

EngineError zstd_error(const char* what, size_t code) {
  return EngineError::io(IoError(IoErrorKind::Other, std::string(what) + ": " + ZSTD_getErrorName(code)));
}

EngineError zstd_error(const char* what) { return EngineError::io(IoError(IoErrorKind::Other, what)); }

struct DCtxFree {
  void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
};
using DCtxPtr = std::unique_ptr<ZSTD_DCtx, DCtxFree>;

// The buffer has exactly the declared size, so a frame that expands to more fails inside zstd for
// lack of room, and one that expands to less is trimmed to its real length.
EngineResult<std::vector<uint8_t>> expand_one_shot(ZSTD_DCtx* dctx, const ZSTD_DDict* ddict,
                                                   std::span<const uint8_t> frame, uint64_t declared) {
  size_t rc = ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(rc)) return make_err(zstd_error("zstd reset failed", rc));
  std::vector<uint8_t> out(declared);
  size_t n = ZSTD_decompress_usingDDict(dctx, out.data(), out.size(), frame.data(), frame.size(), ddict);
  if (ZSTD_isError(n)) return make_err(zstd_error("zstd decompression failed", n));
  out.resize(n);
  return out;
}

// Grows the output as data actually arrives, so a damaged declared length
// cannot force a large allocation; stops after declared + 1 bytes.
EngineResult<std::vector<uint8_t>> expand_streaming(ZSTD_DCtx* dctx, const ZSTD_DDict* ddict,
                                                    std::span<const uint8_t> frame, uint64_t declared) {
  size_t rc = ZSTD_DCtx_reset(dctx, ZSTD_reset_session_and_parameters);
  if (ZSTD_isError(rc)) return make_err(zstd_error("zstd reset failed", rc));
  // The reset above also drops any dictionary bound to the context, so the binding has to come
  // after it.
  rc = ZSTD_DCtx_refDDict(dctx, ddict);
  if (ZSTD_isError(rc)) return make_err(zstd_error("zstd dictionary binding failed", rc));
  // One byte more than declared lets an overlong frame show itself. With 3000000 declared, the
  // buffer grows 1048576, 2097152, 3000001; a frame that fills the last byte leaves produced above
  // declared and is refused.
  const uint64_t cap = declared + 1;
  std::vector<uint8_t> out;
  out.resize(static_cast<size_t>(std::min<uint64_t>(kOneShotLimit, cap)));
  size_t produced = 0;
  ZSTD_inBuffer in{frame.data(), frame.size(), 0};
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= cap) break;
      out.resize(static_cast<size_t>(std::min<uint64_t>(cap, static_cast<uint64_t>(out.size()) * 2)));
    }
    ZSTD_outBuffer o{out.data(), out.size(), produced};
    size_t r = ZSTD_decompressStream(dctx, &o, &in);
    if (ZSTD_isError(r)) return make_err(zstd_error("zstd decompression failed", r));
    produced = o.pos;
    if (r == 0) break;  // frame complete
    // All input is used and the output still has room, so zstd holds nothing back and the frame
    // was cut short. With a full buffer this can't be told yet, and the loop goes round to grow
    // it.
    if (in.pos == in.size && o.pos < o.size) return make_err(zstd_error("zstd frame is incomplete"));
  }
  if (produced > declared)
    return make_err(EngineError::corrupt("dict-compressed section decompresses past its declared length"));
  out.resize(produced);
  return out;
}

}  // namespace

EngineResult<std::shared_ptr<const PreparedDictionary>> PreparedDictionary::prepare(uint16_t dict_id,
                                                                                    std::vector<uint8_t> bytes) {
  std::shared_ptr<PreparedDictionary> d(new PreparedDictionary());
  d->dict_id_ = dict_id;
  d->bytes_ = std::move(bytes);
  d->ddict_ = ZSTD_createDDict(d->bytes_.data(), d->bytes_.size());
  if (!d->ddict_) return make_err(zstd_error("zstd could not prepare a dictionary"));
  return std::shared_ptr<const PreparedDictionary>(std::move(d));
}

PreparedDictionary::~PreparedDictionary() {
  if (ddict_) ZSTD_freeDDict(static_cast<ZSTD_DDict*>(ddict_));
}

// An entry is replaced, not altered, so other sets that share the old one keep it. If preparing
// fails, the map stays as it was.
EngineStatus DictionarySet::insert(uint16_t dict_id, std::vector<uint8_t> bytes) {
  auto it = entries_.find(dict_id);
  if (it != entries_.end() && it->second->bytes() == bytes) return {};
  TQ_ASSIGN_OR_RETURN(auto prepared, PreparedDictionary::prepare(dict_id, std::move(bytes)));
  entries_[dict_id] = std::move(prepared);
  return {};
}

// The pointer is borrowed, as is the span from bytes_of: it holds only while some set or reader
// keeps the entry alive, so replacing the entry here can end it.
const PreparedDictionary* DictionarySet::get(uint16_t dict_id) const {
  auto it = entries_.find(dict_id);
  return it == entries_.end() ? nullptr : it->second.get();
}

std::optional<std::span<const uint8_t>> DictionarySet::bytes_of(uint16_t dict_id) const {
  const PreparedDictionary* d = get(dict_id);
  if (!d) return std::nullopt;
  return std::span<const uint8_t>(d->bytes());
}

std::optional<uint16_t> DictionarySet::max_id() const {
  if (entries_.empty()) return std::nullopt;
  return entries_.rbegin()->first;
}

void DictionarySet::copy_into(DictionarySet& other) const {
  for (const auto& [id, entry] : entries_) other.entries_[id] = entry;
}

EngineResult<RecordBody> decode_sections(RecordBody body, const DictionarySet& dictionaries) {
  const DataBody* data = as_data(body);
  if (!data || data->header.dict_id == 0) return body;
  const PreparedDictionary* dict = dictionaries.get(data->header.dict_id);
  if (!dict) return make_err(EngineError::dictionary_unavailable(data->header.dict_id));
  // One context serves each wrapper of the record; both expanders reset it first, so nothing
  // carries over from one section to the next.
  DCtxPtr dctx(ZSTD_createDCtx());
  if (!dctx) return make_err(zstd_error("zstd could not create a decompression context"));
  const auto* ddict = static_cast<const ZSTD_DDict*>(dict->ddict());

  DataBody out;
  out.header = data->header;
  // The sections gathered below are expanded, so a zero id marks the result as plain, and a second
  // call returns it unchanged.
  out.header.dict_id = 0;
  out.sections.reserve(data->sections.size());
  for (const Section& s : data->sections) {
    if (s.kind != kind_byte(SectionKind::DictCompressed)) {
      out.sections.push_back(s);
      continue;
    }
    std::span<const uint8_t> bytes(s.bytes);
    if (bytes.empty()) return make_err(EngineError::corrupt("dict-compressed section wrapper truncated"));
    uint8_t inner = bytes[0];
    if (inner > kMaxSectionKind)
      return make_err(EngineError::requires_newer_engine(
          "a dictionary-compressed section wraps section kind byte " + std::to_string(inner) +
          ", which this engine build does not know; a newer build wrote this record"));
    size_t pos = 1;
    TQ_ASSIGN_OR_RETURN(uint64_t declared, read_varint(bytes, &pos));
    // This bound also keeps declared + 1 in expand_streaming from wrapping.
    if (declared > UINT32_MAX)
      return make_err(EngineError::corrupt(
          "dict-compressed section declares an uncompressed length larger than any record"));
    if (pos > bytes.size()) return make_err(EngineError::corrupt("dict-compressed section wrapper truncated"));
    std::span<const uint8_t> frame = bytes.subspan(pos);
    std::vector<uint8_t> expanded;
    if (declared <= kOneShotLimit) {
      TQ_ASSIGN_OR_RETURN(expanded, expand_one_shot(dctx.get(), ddict, frame, declared));
    } else {
      TQ_ASSIGN_OR_RETURN(expanded, expand_streaming(dctx.get(), ddict, frame, declared));
    }
    out.sections.push_back(Section{inner, std::move(expanded)});
  }
  return RecordBody(std::move(out));
}

EngineResult<std::unique_ptr<SectionCompressor>> SectionCompressor::create(uint16_t dict_id,
                                                                          std::span<const uint8_t> dictionary,
                                                                          int level) {
  std::unique_ptr<SectionCompressor> c(new SectionCompressor());
  c->dict_id_ = dict_id;
  // Both are made before either is checked; on failure the destructor frees whichever exists. zstd
  // copies the dictionary, so the caller's bytes need to last only for this call.
  c->cctx_ = ZSTD_createCCtx();
  c->cdict_ = ZSTD_createCDict(dictionary.data(), dictionary.size(), level);
  if (!c->cctx_ || !c->cdict_) return make_err(zstd_error("zstd could not prepare a compression dictionary"));
  return c;
}

SectionCompressor::~SectionCompressor() {
  if (cctx_) ZSTD_freeCCtx(static_cast<ZSTD_CCtx*>(cctx_));
  if (cdict_) ZSTD_freeCDict(static_cast<ZSTD_CDict*>(cdict_));
}

// ZSTD_compressBound gives the worst case, so the output has room for whatever zstd makes. Each
// call works in the one cctx_, so calls on the same compressor must not overlap.
EngineResult<std::vector<uint8_t>> SectionCompressor::compress(std::span<const uint8_t> input) {
  std::vector<uint8_t> out(ZSTD_compressBound(input.size()));
  size_t n = ZSTD_compress_usingCDict(static_cast<ZSTD_CCtx*>(cctx_), out.data(), out.size(), input.data(),
                                      input.size(), static_cast<const ZSTD_CDict*>(cdict_));
  if (ZSTD_isError(n)) return make_err(zstd_error("zstd compression failed", n));
  out.resize(n);
  return out;
}

// Dictionary payloads are left out, so a dictionary record can be read without having a
// dictionary; wrappers are left out too, so none is wrapped twice.
bool is_compressible_kind(uint8_t kind) {
  for (SectionKind k : {SectionKind::Text, SectionKind::Tags, SectionKind::Provenance, SectionKind::HeadingPath,
                        SectionKind::NoContent})
    if (kind == kind_byte(k)) return true;
  return false;
}

EngineResult<Section> compress_section(SectionCompressor& compressor, const Section& section) {
  if (!is_compressible_kind(section.kind) || section.bytes.empty()) return section;
  TQ_ASSIGN_OR_RETURN(std::vector<uint8_t> frame, compressor.compress(section.bytes));
  Section wrapped;
  wrapped.kind = kind_byte(SectionKind::DictCompressed);
  // Room for the frame, one kind byte and a varint of at most 10 bytes. A 300-byte text section
  // becomes its kind, two length bytes, then the frame.
  wrapped.bytes.reserve(frame.size() + 11);
  wrapped.bytes.push_back(section.kind);
  put_varint(wrapped.bytes, section.bytes.size());
  wrapped.bytes.insert(wrapped.bytes.end(), frame.begin(), frame.end());
  return wrapped;
}

DataBody dictionary_record_body(uint16_t dict_id, std::span<const uint8_t> dictionary) {
  DataBody body;
  body.header.block_type = 255;
  body.header.visibility = 0;
  body.header.dict_id = 0;
  Section payload;
  payload.kind = kind_byte(SectionKind::DictionaryPayload);
  // The id leads the payload, where DictionarySearch::take reads it; the header's dict_id names
  // the dictionary a record needs for expansion and has to stay 0 here.
  put_u16(payload.bytes, dict_id);
  payload.bytes.insert(payload.bytes.end(), dictionary.begin(), dictionary.end());
  body.sections.push_back(std::move(payload));
  return body;
}

std::optional<std::vector<uint8_t>> train_dictionary(const std::vector<std::vector<uint8_t>>& samples) {
  if (samples.size() < kMinDictionarySamples) return std::nullopt;
  std::vector<uint8_t> joined;
  std::vector<size_t> sizes;
  sizes.reserve(samples.size());
  for (const auto& s : samples) {
    joined.insert(joined.end(), s.begin(), s.end());
    sizes.push_back(s.size());
  }
  std::vector<uint8_t> dict(kMaxDictionaryBytes);
  size_t n = ZDICT_trainFromBuffer(dict.data(), dict.size(), joined.data(), sizes.data(),
                                   static_cast<unsigned>(sizes.size()));
  // A failed training is not an error: the caller gets none, just as with too few samples.
  if (ZDICT_isError(n) || n == 0) return std::nullopt;
  dict.resize(n);
  return dict;
}

}  // namespace tq::store
