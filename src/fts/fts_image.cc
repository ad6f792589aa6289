#include "fts/fts_image.h"

#include <unicode/uversion.h>

#include <algorithm>
#include <array>
#include <bit>
#include <thread>
#include <cstring>
#include <limits>
#include <vector>

namespace tq::fts {

namespace {

// Raised whenever the tokenizer or its normalisation would give other terms
// for some text.
constexpr int kTokenizerRevision = 2;

// The image, in order: the normalisation flag, the token total and the
// byte length of the documents' part; the document slots (key, text hash, length, ascending term numbers; a free
// slot is all zeros) and their free list; the term slots (text, then
// postings as document and count; a free slot has no text) and their free
// list; and the keys whose text gave no token, with their hashes. Numbers
// little-endian.
class ImageWriter {
 public:
  ImageWriter(const std::function<bool(std::span<const uint8_t>)>& sink, size_t piece_bytes)
      : sink_(sink), piece_bytes_(std::max<size_t>(piece_bytes, 64)) {
    buffer_.reserve(piece_bytes_ + 64);
  }

  void u8(uint8_t v) { buffer_.push_back(v); }
  void u32(uint32_t v) {
    for (int i = 0; i < 4; ++i) buffer_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void u64(uint64_t v) {
    for (int i = 0; i < 8; ++i) buffer_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    buffer_.insert(buffer_.end(), b, b + n);
  }
  // Sends what is buffered once it is a whole piece; false once the sink refused.
  bool maybe_send() { return buffer_.size() < piece_bytes_ || send(); }
  bool send() {
    if (!ok_) return false;
    if (!buffer_.empty()) ok_ = sink_(buffer_);
    buffer_.clear();
    return ok_;
  }

 private:
  const std::function<bool(std::span<const uint8_t>)>& sink_;
  const size_t piece_bytes_;
  std::vector<uint8_t> buffer_;
  bool ok_ = true;
};

class ImageReader {
 public:
  explicit ImageReader(std::span<const uint8_t> bytes,
                       const std::function<void(std::span<const uint8_t>)>* done_with = nullptr)
      : p_(bytes.data()), end_(bytes.data() + bytes.size()), done_with_(done_with), behind_(p_) {}

  // Tells the read's listener of what lies behind once it is a few
  // megabytes; called between items.
  void pass_behind() {
    if (!done_with_ || !*done_with_ || static_cast<size_t>(p_ - behind_) < kBehindBytes) return;
    (*done_with_)(std::span(behind_, p_));
    behind_ = p_;
  }

  bool has(uint64_t n) const { return n <= remaining(); }
  uint64_t remaining() const { return static_cast<uint64_t>(end_ - p_); }
  bool done() const { return p_ == end_; }
  bool u8(uint8_t& v) {
    if (!has(1)) return false;
    v = *p_++;
    return true;
  }
  bool u32(uint32_t& v) { return little_endian(v); }
  // `n` numbers into `out` at once. With none there is nothing to copy, and
  // `out` may be the null data of an empty vector (a free slot's postings).
  bool u32s(uint32_t* out, size_t n) {
    if (!has(uint64_t{n} * 4)) return false;
    if (n == 0) return true;
    std::memcpy(out, p_, n * 4);
    if constexpr (std::endian::native == std::endian::big)
      for (size_t i = 0; i < n; ++i) out[i] = byte_swapped(out[i]);
    p_ += n * 4;
    return true;
  }
  bool u64(uint64_t& v) { return little_endian(v); }
  bool bytes(void* out, size_t n) {
    if (!has(n)) return false;
    if (n == 0) return true;
    std::memcpy(out, p_, n);
    p_ += n;
    return true;
  }
  // The next `n` bytes, read apart; false when there are fewer.
  bool take(uint64_t n, ImageReader& part) {
    if (!has(n)) return false;
    part = ImageReader(std::span(p_, static_cast<size_t>(n)), done_with_);
    p_ += n;
    // The part is read apart, maybe beside this reader: never told of here.
    behind_ = p_;
    return true;
  }
  // A count of items of at least `item_bytes` each that the rest can hold.
  bool count(uint64_t& n, size_t item_bytes) { return u64(n) && n <= UINT32_MAX && has(n * item_bytes); }

 private:
  // Hundreds of megabytes of numbers at a million memories: read whole
  // words, not byte by byte.
  template <typename T>
  bool little_endian(T& v) {
    if (!has(sizeof v)) return false;
    std::memcpy(&v, p_, sizeof v);
    if constexpr (std::endian::native == std::endian::big) v = byte_swapped(v);
    p_ += sizeof v;
    return true;
  }
  template <typename T>
  static T byte_swapped(T v) {
    T out = 0;
    for (size_t i = 0; i < sizeof v; ++i) out = static_cast<T>((out << 8) | ((v >> (8 * i)) & 0xff));
    return out;
  }

  static constexpr size_t kBehindBytes = size_t{4} << 20;

  const uint8_t* p_;
  const uint8_t* end_;
  const std::function<void(std::span<const uint8_t>)>* done_with_;
  const uint8_t* behind_;
};

constexpr size_t kKeyBytes = sizeof(ObjectKey{}.bytes);
// A document's key, text hash, length and term count.
constexpr size_t kDocHeadBytes = kKeyBytes + 8 + 4 + 4;

// Slots of one kind (documents, terms) entered into maps spread over
// kShards by a hash, by threads of their own that each own the shards whose
// number is theirs modulo the count of threads: each live slot's shard is
// worked out once, and each map sized once before its slots go in.
template <size_t kShards>
class ShardedFill {
 public:
  template <typename ShardOf>
  ShardedFill(const std::vector<uint8_t>& free, const ShardOf& shard_of) : free_(free), shard_(free.size(), 0) {
    for (size_t i = 0; i < free.size(); ++i) {
      if (free[i]) continue;
      shard_[i] = static_cast<uint8_t>(shard_of(i));
      in_shard_[shard_[i]] += 1;
    }
  }

  // Adds the threads to `threads`: reserve(shard, slots) sizes a map, and
  // enter(shard, slot) enters a slot, false for one already there.
  template <typename Reserve, typename Enter>
  void start(std::vector<std::jthread>& threads, size_t count, Reserve reserve, Enter enter) {
    ok_.assign(count, 1);
    for (size_t part = 0; part < count; ++part) {
      threads.emplace_back([this, part, count, reserve, enter] {
        for (size_t shard = part; shard < kShards; shard += count) reserve(shard, in_shard_[shard]);
        for (size_t i = 0; i < shard_.size(); ++i) {
          if (free_[i] || shard_[i] % count != part) continue;
          if (!enter(shard_[i], static_cast<uint32_t>(i))) {
            ok_[part] = 0;
            return;
          }
        }
      });
    }
  }
  // Once the threads are joined: no slot was there twice.
  bool ok() const { return std::all_of(ok_.begin(), ok_.end(), [](uint8_t ok) { return ok != 0; }); }

 private:
  const std::vector<uint8_t>& free_;
  std::vector<uint8_t> shard_;
  std::array<size_t, kShards> in_shard_{};
  std::vector<uint8_t> ok_;
};

}  // namespace

// The index's private state is read and filled here alone.
struct ImageAccess {
  static void write(const FtsIndex& index, ImageWriter& out);
  static std::optional<FtsIndex> read(ImageReader& in);
  static bool read_documents(ImageReader& in, FtsIndex& index, std::vector<uint8_t>& free_doc);
  static bool read_terms(ImageReader& in, FtsIndex& index, std::vector<uint8_t>& free_term);
  static bool postings_match_documents(const FtsIndex& index, const std::vector<uint8_t>& free_doc);
};

void ImageAccess::write(const FtsIndex& index, ImageWriter& out) {
  out.u8(index.normalize_ ? 1 : 0);
  out.u64(index.total_tokens_);
  // The documents' bytes first, so that a reader can read them beside the terms.
  uint64_t docs_bytes = 8 + 8 + 4 * uint64_t{index.free_docs_.size()};
  for (const FtsIndex::Document& doc : index.docs_) docs_bytes += kDocHeadBytes + 4 * uint64_t{doc.term_count};
  out.u64(docs_bytes);
  out.u64(index.docs_.size());
  for (size_t d = 0; d < index.docs_.size(); ++d) {
    const FtsIndex::Document& doc = index.docs_[d];
    out.bytes(doc.key.bytes.data(), kKeyBytes);
    out.u64(doc.text_hash);
    out.u32(index.lengths_[d].length);
    out.u32(doc.term_count);
    for (uint32_t t : index.doc_terms(doc)) out.u32(t);
    if (!out.maybe_send()) return;
  }
  out.u64(index.free_docs_.size());
  for (uint32_t d : index.free_docs_) out.u32(d);
  out.u64(index.terms_.size());
  for (const FtsIndex::Term& term : index.terms_) {
    out.u32(static_cast<uint32_t>(term.text.size()));
    out.bytes(term.text.data(), term.text.size());
    out.u32(static_cast<uint32_t>(term.postings.size()));
    for (const FtsIndex::Posting& p : term.postings) {
      out.u32(p.doc);
      out.u32(p.count);
    }
    if (!out.maybe_send()) return;
  }
  out.u64(index.free_terms_.size());
  for (uint32_t t : index.free_terms_) out.u32(t);
  out.u64(index.textless_.size());
  for (const auto& [key, hash] : index.textless_) {
    out.bytes(key.bytes.data(), kKeyBytes);
    out.u64(hash);
    if (!out.maybe_send()) return;
  }
}

namespace {

// Reads a free list of slot numbers below `slots`, each named once, and
// marks them in `free`.
bool read_free_list(ImageReader& in, size_t slots, std::vector<uint32_t>& list, std::vector<uint8_t>& free) {
  uint64_t n = 0;
  if (!in.count(n, 4) || n > slots) return false;
  list.resize(static_cast<size_t>(n));
  for (uint32_t& id : list) {
    if (!in.u32(id) || id >= slots || free[id]) return false;
    free[id] = 1;
  }
  return true;
}

}  // namespace

bool ImageAccess::read_documents(ImageReader& in, FtsIndex& index, std::vector<uint8_t>& free_doc) {
  uint64_t doc_slots = 0;
  if (!in.count(doc_slots, kDocHeadBytes)) return false;
  index.docs_.resize(static_cast<size_t>(doc_slots));
  index.lengths_.resize(static_cast<size_t>(doc_slots));
  // Room for every term number the part can hold; what is never written is
  // never touched.
  index.doc_terms_.reserve(static_cast<size_t>(in.remaining() / 4));
  for (size_t d = 0; d < doc_slots; ++d) {
    FtsIndex::Document& doc = index.docs_[d];
    uint32_t terms = 0;
    if (!in.bytes(doc.key.bytes.data(), kKeyBytes) || !in.u64(doc.text_hash) || !in.u32(index.lengths_[d].length) ||
        !in.u32(terms) || !in.has(uint64_t{terms} * 4))
      return false;
    doc.first = index.doc_terms_.size();
    doc.term_count = terms;
    index.doc_terms_.resize(index.doc_terms_.size() + terms);
    uint32_t* own = index.doc_terms_.data() + doc.first;
    (void)in.u32s(own, terms);
    in.pass_behind();
    for (size_t i = 1; i < terms; ++i)
      if (own[i - 1] >= own[i]) return false;
  }
  free_doc.assign(index.docs_.size(), 0);
  return read_free_list(in, index.docs_.size(), index.free_docs_, free_doc) && in.done();
}

bool ImageAccess::read_terms(ImageReader& in, FtsIndex& index, std::vector<uint8_t>& free_term) {
  uint64_t term_slots = 0;
  if (!in.count(term_slots, 8)) return false;
  index.terms_.resize(static_cast<size_t>(term_slots));
  for (FtsIndex::Term& term : index.terms_) {
    uint32_t text_bytes = 0, postings = 0;
    if (!in.u32(text_bytes) || !in.has(text_bytes)) return false;
    term.text.resize(text_bytes);
    (void)in.bytes(term.text.data(), text_bytes);
    if (!in.u32(postings) || !in.has(uint64_t{postings} * 8)) return false;
    if (term.text.empty() != (postings == 0)) return false;
    term.postings.resize(postings);
    static_assert(sizeof(FtsIndex::Posting) == 8);
    (void)in.u32s(reinterpret_cast<uint32_t*>(term.postings.data()), uint64_t{postings} * 2);
    in.pass_behind();
  }
  free_term.assign(index.terms_.size(), 0);
  if (!read_free_list(in, index.terms_.size(), index.free_terms_, free_term)) return false;
  for (size_t t = 0; t < index.terms_.size(); ++t)
    if (static_cast<bool>(free_term[t]) != index.terms_[t].text.empty()) return false;
  return true;
}

bool ImageAccess::postings_match_documents(const FtsIndex& index, const std::vector<uint8_t>& free_doc) {
  uint64_t live_tokens = 0;
  for (size_t d = 0; d < index.docs_.size(); ++d) {
    const FtsIndex::Document& doc = index.docs_[d];
    const uint32_t length = index.lengths_[d].length;
    if (free_doc[d]) {
      if (doc.key != ObjectKey{} || doc.text_hash != 0 || doc.term_count != 0 || length != 0) return false;
      continue;
    }
    // A document is filed only for a text with tokens.
    if (doc.term_count == 0 || length == 0) return false;
    live_tokens += length;
  }
  if (live_tokens != index.total_tokens_) return false;
  // Taken term by term in ascending term number, each document's postings
  // must name its terms in its own (ascending) order, each once.
  std::vector<uint32_t> next_term(index.docs_.size(), 0);
  std::vector<uint64_t> counted(index.docs_.size(), 0);
  for (uint32_t t = 0; t < index.terms_.size(); ++t) {
    for (const FtsIndex::Posting& p : index.terms_[t].postings) {
      if (p.doc >= index.docs_.size() || free_doc[p.doc] || p.count == 0) return false;
      const std::span<const uint32_t> own = index.doc_terms(index.docs_[p.doc]);
      if (next_term[p.doc] >= own.size() || own[next_term[p.doc]] != t) return false;
      next_term[p.doc] += 1;
      counted[p.doc] += p.count;
    }
  }
  for (size_t d = 0; d < index.docs_.size(); ++d) {
    if (free_doc[d]) continue;
    const uint32_t length = index.lengths_[d].length;
    if (next_term[d] != index.docs_[d].term_count) return false;
    // Counts and lengths are both capped at the largest 32-bit number.
    if (counted[d] != length && length != UINT32_MAX) return false;
  }
  return true;
}

std::optional<FtsIndex> ImageAccess::read(ImageReader& in) {
  uint8_t normalize = 0;
  uint64_t total_tokens = 0, docs_bytes = 0;
  ImageReader documents_part(std::span<const uint8_t>{});
  if (!in.u8(normalize) || normalize > 1 || !in.u64(total_tokens) || !in.u64(docs_bytes) ||
      !in.take(docs_bytes, documents_part))
    return std::nullopt;
  FtsIndex index(normalize == 1);
  index.total_tokens_ = total_tokens;
  // The documents and the terms are read side by side: at a million
  // memories each is a few hundred megabytes of numbers.
  std::vector<uint8_t> free_doc, free_term;
  bool documents_ok = false;
  {
    std::jthread documents([&] { documents_ok = read_documents(documents_part, index, free_doc); });
    if (!read_terms(in, index, free_term)) return std::nullopt;
  }
  if (!documents_ok || !postings_match_documents(index, free_doc)) return std::nullopt;

  uint64_t textless = 0;
  if (!in.count(textless, kKeyBytes + 8)) return std::nullopt;
  std::vector<std::pair<ObjectKey, uint64_t>> textless_keys(static_cast<size_t>(textless));
  for (auto& [key, hash] : textless_keys) {
    (void)in.bytes(key.bytes.data(), kKeyBytes);
    (void)in.u64(hash);
  }
  if (!in.done()) return std::nullopt;

  // The maps are filled side by side, the key maps and the term maps each
  // split among a few threads: at a million memories each kind holds a
  // million entries.
  constexpr size_t kKeyThreads = 4;
  constexpr size_t kTermThreads = 4;
  ShardedFill<DocNumbers::kShards> keys(free_doc, [&](size_t d) { return DocNumbers::shard_of(index.docs_[d].key); });
  ShardedFill<FtsIndex::kTermShards> terms(free_term,
                                           [&](size_t t) { return FtsIndex::term_shard(index.terms_[t].text); });
  bool hashes_ok = true;
  {
    std::vector<std::jthread> threads;
    keys.start(
        threads, kKeyThreads, [&](size_t shard, size_t n) { index.doc_of_.shard(shard).reserve(n); },
        [&](size_t shard, uint32_t d) { return index.doc_of_.shard(shard).emplace(index.docs_[d].key, d).second; });
    threads.emplace_back([&] {
      index.textless_.reserve(textless_keys.size());
      for (const auto& [key, hash] : textless_keys) hashes_ok = hashes_ok && index.textless_.emplace(key, hash).second;
    });
    terms.start(
        threads, kTermThreads, [&](size_t shard, size_t n) { index.term_of_[shard].reserve(n); },
        [&](size_t shard, uint32_t t) { return index.term_of_[shard].emplace(index.terms_[t].text, t).second; });
  }
  if (!hashes_ok || !keys.ok() || !terms.ok()) return std::nullopt;
  // A key has either a document or a text without tokens.
  for (const auto& [key, hash] : textless_keys)
    if (index.doc_of_.contains(key)) return std::nullopt;
  return index;
}

std::string tokenizer_identity() {
  return std::to_string(kTokenizerRevision) + "/icu-" + U_ICU_VERSION;
}

bool write_index_image(const FtsIndex& index, const std::function<bool(std::span<const uint8_t>)>& sink,
                       size_t piece_bytes) {
  ImageWriter out(sink, piece_bytes);
  ImageAccess::write(index, out);
  return out.send();
}

std::optional<FtsIndex> read_index_image(std::span<const uint8_t> image,
                                         const std::function<void(std::span<const uint8_t>)>& done_with) {
  ImageReader in(image, &done_with);
  return ImageAccess::read(in);
}

}  // namespace tq::fts
