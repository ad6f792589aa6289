#include "fts/fts_index.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>

#include "fts/fts_hits.h"
#include "fts/tokenizer.h"

namespace tq::fts {
namespace {

// BM25 with k1 = 1.2 and b = 0.75, written out as the index promises:
// tf * (k1 + 1) * idf / ((dl * b / avgdl + (1 - b)) * k1 + tf).
constexpr float kK1PlusOne = 2.2f;
constexpr float kK1 = 1.2f;
constexpr float kB = 0.75f;
constexpr float kOneMinusB = 0.25f;

// Term numbers left behind in the documents' array below which it is never
// packed.
constexpr uint64_t kLeastDocTermsToPack = uint64_t{1} << 16;

// Document lengths below this have the length part of their BM25
// denominator worked out once per search.
constexpr uint32_t kTabledLengths = 512;

// ((dl * b) / avgdl + (1 - b)) * k1: the part of the denominator that
// depends on the document alone, in the formula's own operations and order,
// so that a score made with it keeps every bit.
float length_part_of(uint32_t dl, float avgdl) {
  return (static_cast<float>(dl) * kB / avgdl + kOneMinusB) * kK1;
}

// Per-thread scores indexed by document number, all 0 between searches, so
// a search sums into a flat array and never allocates one once warm.
std::vector<float>& scores_for(size_t docs) {
  thread_local std::vector<float> scores;
  if (scores.size() < docs) scores.resize(docs, 0.0f);
  return scores;
}

}  // namespace

size_t FtsIndex::term_shard(std::string_view term) {
  // The high bits: the maps themselves place terms by the same hash.
  return (std::hash<std::string_view>{}(term) >> 32) % kTermShards;
}

size_t FtsIndex::term_count() const {
  size_t count = 0;
  for (const TermMap& map : term_of_) count += map.size();
  return count;
}

FtsIndex::FtsIndex(bool normalize) : normalize_(normalize) {}

std::vector<std::string> FtsIndex::terms_of(std::string_view text) const {
  std::vector<std::string> tokens = fts_tokenize(text);
  if (normalize_) normalise_tokens(tokens);
  return tokens;
}

uint32_t FtsIndex::intern(const std::string& term) {
  TermMap& map = term_map(term);
  auto it = map.find(term);
  if (it != map.end()) return it->second;
  uint32_t id;
  if (!free_terms_.empty()) {
    id = free_terms_.back();
    free_terms_.pop_back();
    terms_[id].text = term;
  } else {
    id = static_cast<uint32_t>(terms_.size());
    terms_.push_back(Term{term, {}});
  }
  map.emplace(term, id);
  return id;
}

void FtsIndex::release_term(uint32_t id) {
  term_map(terms_[id].text).erase(terms_[id].text);
  terms_[id] = Term{};
  free_terms_.push_back(id);
}

void FtsIndex::clear_floor(DocLength& len) {
  if (len.floor == 0) return;
  floor_excess_ -= len.floor > len.length ? len.floor - len.length : 0;
  len.floor = 0;
}

uint32_t FtsIndex::take_doc_number() {
  if (!free_docs_.empty()) {
    const uint32_t d = free_docs_.back();
    free_docs_.pop_back();
    return d;
  }
  docs_.emplace_back();
  lengths_.emplace_back();
  return static_cast<uint32_t>(docs_.size() - 1);
}

void FtsIndex::insert(const ObjectKey& key, std::string_view text) {
  if (doc_of_.contains(key)) remove(key);
  if (!textless_.empty()) textless_.erase(key);
  const uint64_t hash = fnv1a64(text);
  std::vector<std::string> tokens = terms_of(text);
  if (tokens.empty()) {
    textless_[key] = hash;
    return;
  }

  std::vector<uint32_t> ids;
  ids.reserve(tokens.size());
  for (const std::string& t : tokens) ids.push_back(intern(t));
  std::sort(ids.begin(), ids.end());

  const uint32_t d = take_doc_number();
  Document& doc = docs_[d];
  doc.key = key;
  doc.text_hash = hash;
  lengths_[d] = DocLength{static_cast<uint32_t>(std::min<size_t>(tokens.size(), std::numeric_limits<uint32_t>::max())), 0};
  std::vector<uint32_t> distinct;
  for (size_t i = 0; i < ids.size();) {
    size_t j = i;
    while (j < ids.size() && ids[j] == ids[i]) ++j;
    terms_[ids[i]].postings.push_back(Posting{d, static_cast<uint32_t>(std::min<size_t>(j - i, UINT32_MAX))});
    distinct.push_back(ids[i]);
    i = j;
  }
  set_doc_terms(doc, distinct);
  doc_of_.emplace(key, d);
  total_tokens_ += lengths_[d].length;
}

FtsIndex::Batch FtsIndex::batch() const { return Batch(normalize_); }

void FtsIndex::Batch::add(const ObjectKey& key, std::string_view text) {
  std::vector<std::string> tokens = fts_tokenize(text);
  if (normalize_) normalise_tokens(tokens);
  Doc doc{key, fnv1a64(text), static_cast<uint32_t>(std::min<size_t>(tokens.size(), UINT32_MAX)),
          static_cast<uint32_t>(terms_.size()), 0};
  for (std::string& token : tokens) {
    auto [it, added] = number_of_.try_emplace(std::move(token), static_cast<uint32_t>(texts_.size()));
    if (added) {
      texts_.push_back(it->first);
      shards_.push_back(static_cast<uint8_t>(FtsIndex::term_shard(it->first)));
      last_place_.push_back(0);
    }
    const uint32_t number = it->second;
    // Where the term last got a pair: a repeat when that pair is this text's.
    const uint32_t place = last_place_[number];
    if (place >= doc.first && place < terms_.size() && terms_[place].term == number) {
      if (terms_[place].count != UINT32_MAX) terms_[place].count += 1;
    } else {
      last_place_[number] = static_cast<uint32_t>(terms_.size());
      terms_.push_back(TermCount{number, 1});
    }
  }
  doc.count = static_cast<uint32_t>(terms_.size() - doc.first);
  docs_.push_back(doc);
}

void FtsIndex::reserve_documents(size_t documents) {
  doc_of_.reserve(documents);
  docs_.reserve(documents);
  lengths_.reserve(documents);
}

void FtsIndex::append(const Batch& batch) {
  constexpr uint32_t kUnknown = UINT32_MAX;
  // The index's number for each batch term, learned on first use. Taking a
  // document out can free numbers, so what was learned is then forgotten.
  std::vector<uint32_t> number_here(batch.texts_.size(), kUnknown);
  std::vector<std::pair<uint32_t, uint32_t>> ids;
  std::vector<uint32_t> sorted;
  for (const Batch::Doc& in : batch.docs_) {
    if (doc_of_.contains(in.key)) {
      remove(in.key);
      std::fill(number_here.begin(), number_here.end(), kUnknown);
    }
    if (!textless_.empty()) textless_.erase(in.key);
    if (in.length == 0) {
      textless_[in.key] = in.hash;
      continue;
    }

    // Terms are numbered in the order a one-by-one insert meets them: texts
    // in order, each text's terms in order of first appearance.
    ids.clear();
    for (uint32_t i = in.first; i < in.first + in.count; ++i) {
      const Batch::TermCount& t = batch.terms_[i];
      uint32_t& id = number_here[t.term];
      if (id == kUnknown) id = intern(batch.texts_[t.term]);
      ids.emplace_back(id, t.count);
    }
    std::sort(ids.begin(), ids.end());
    sorted.clear();
    for (const auto& [id, count] : ids) sorted.push_back(id);
    const uint32_t d = file_document(in.key, in.hash, in.length, sorted);
    for (const auto& [id, count] : ids) terms_[id].postings.push_back(Posting{d, count});
  }
}

uint32_t FtsIndex::file_document(const ObjectKey& key, uint64_t text_hash, uint32_t length,
                                 const std::vector<uint32_t>& sorted_terms) {
  const uint32_t d = take_document(key, text_hash, length, sorted_terms);
  doc_of_.emplace(key, d);
  return d;
}

uint32_t FtsIndex::take_document(const ObjectKey& key, uint64_t text_hash, uint32_t length,
                                 const std::vector<uint32_t>& sorted_terms) {
  const uint32_t d = take_doc_number();
  Document& doc = docs_[d];
  doc.key = key;
  doc.text_hash = text_hash;
  set_doc_terms(doc, sorted_terms);
  lengths_[d] = DocLength{length, 0};
  total_tokens_ += length;
  return d;
}

void FtsIndex::set_doc_terms(Document& doc, std::span<const uint32_t> sorted_terms) {
  doc_terms_left_behind_ += doc.term_count;
  doc.term_count = 0;
  // Packed when more is left behind than is in use: each term number is
  // moved at most about once for each time it was written.
  if (doc_terms_left_behind_ > kLeastDocTermsToPack && 2 * doc_terms_left_behind_ > doc_terms_.size())
    pack_doc_terms();
  doc.first = doc_terms_.size();
  doc_terms_.insert(doc_terms_.end(), sorted_terms.begin(), sorted_terms.end());
  doc.term_count = static_cast<uint32_t>(sorted_terms.size());
}

void FtsIndex::pack_doc_terms() {
  std::vector<uint32_t> packed;
  packed.reserve(doc_terms_.size() - doc_terms_left_behind_);
  for (Document& doc : docs_) {
    const std::span<const uint32_t> terms = doc_terms(doc);
    doc.first = packed.size();
    packed.insert(packed.end(), terms.begin(), terms.end());
  }
  doc_terms_ = std::move(packed);
  doc_terms_left_behind_ = 0;
}

bool FtsIndex::operator==(const FtsIndex& other) const {
  if (normalize_ != other.normalize_ || term_of_ != other.term_of_ || terms_ != other.terms_ ||
      free_terms_ != other.free_terms_ || doc_of_ != other.doc_of_ || docs_.size() != other.docs_.size() ||
      lengths_ != other.lengths_ || free_docs_ != other.free_docs_ || textless_ != other.textless_ ||
      total_tokens_ != other.total_tokens_ || floor_excess_ != other.floor_excess_)
    return false;
  for (size_t d = 0; d < docs_.size(); ++d) {
    const Document& mine = docs_[d];
    const Document& theirs = other.docs_[d];
    if (mine.key != theirs.key || mine.text_hash != theirs.text_hash) return false;
    const std::span<const uint32_t> a = doc_terms(mine), b = other.doc_terms(theirs);
    if (!std::equal(a.begin(), a.end(), b.begin(), b.end())) return false;
  }
  return true;
}

void FtsIndex::remove(const ObjectKey& key) {
  textless_.erase(key);
  const std::optional<uint32_t> found = doc_of_.find(key);
  if (!found) return;
  const uint32_t d = *found;
  Document& doc = docs_[d];
  for (uint32_t id : doc_terms(doc)) {
    std::vector<Posting>& list = terms_[id].postings;
    std::erase_if(list, [d](const Posting& p) { return p.doc == d; });
    if (list.empty()) release_term(id);
  }
  clear_floor(lengths_[d]);
  total_tokens_ -= lengths_[d].length;
  doc_of_.erase(key);
  doc_terms_left_behind_ += doc.term_count;
  docs_[d] = Document{};
  lengths_[d] = DocLength{};
  free_docs_.push_back(d);
}

void FtsIndex::replace(const ObjectKey& key, std::string_view text) {
  remove(key);
  insert(key, text);
}

void FtsIndex::set_length_floor(const ObjectKey& key, uint32_t floor) {
  const std::optional<uint32_t> d = doc_of_.find(key);
  if (!d) return;
  DocLength& len = lengths_[*d];
  clear_floor(len);
  if (floor > len.length) {
    len.floor = floor;
    floor_excess_ += floor - len.length;
  }
}

std::optional<uint64_t> FtsIndex::text_hash(const ObjectKey& key) const {
  if (const std::optional<uint32_t> d = doc_of_.find(key)) return docs_[*d].text_hash;
  auto it = textless_.find(key);
  if (it == textless_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<ObjectKey, uint64_t>> FtsIndex::text_hashes() const {
  std::vector<std::pair<ObjectKey, uint64_t>> out(textless_.begin(), textless_.end());
  out.reserve(text_count());
  doc_of_.for_each([&](const ObjectKey& key, uint32_t d) { out.emplace_back(key, docs_[d].text_hash); });
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return out;
}

std::optional<uint32_t> FtsIndex::doc_len(const ObjectKey& key) const {
  const std::optional<uint32_t> d = doc_of_.find(key);
  if (!d) return std::nullopt;
  return lengths_[*d].length;
}

std::optional<uint32_t> FtsIndex::length_floor(const ObjectKey& key) const {
  const std::optional<uint32_t> d = doc_of_.find(key);
  if (!d || lengths_[*d].floor == 0) return std::nullopt;
  return lengths_[*d].floor;
}

std::vector<std::pair<ObjectKey, uint32_t>> FtsIndex::postings(std::string_view term) const {
  std::vector<std::pair<ObjectKey, uint32_t>> out;
  const TermMap& map = term_map(term);
  auto it = map.find(std::string(term));
  if (it == map.end()) return out;
  for (const Posting& p : terms_[it->second].postings) out.emplace_back(docs_[p.doc].key, p.count);
  return out;
}

std::vector<KeyScore> FtsIndex::search(std::string_view query, bool use_length_floors) const {
  return scored_hits(query, use_length_floors).all();
}

FtsHits FtsIndex::scored_hits(std::string_view query, bool use_length_floors, size_t pieces,
                              const PieceRunner& run) const {
  const size_t n = doc_of_.size();
  if (n == 0 || term_count() == 0) return {};
  const uint64_t total = total_tokens_ + (use_length_floors ? floor_excess_ : 0);
  const float n_f = static_cast<float>(n);
  const float avgdl = static_cast<float>(total) / n_f;

  struct QueryTerm {
    const std::vector<Posting>* postings;
    float idf;
  };
  std::vector<QueryTerm> query_terms;
  std::vector<std::string_view> used;
  const std::vector<std::string> tokens = terms_of(query);
  for (const std::string& token : tokens) {
    if (std::find(used.begin(), used.end(), token) != used.end()) continue;
    used.push_back(token);
    const TermMap& map = term_map(token);
    auto it = map.find(token);
    if (it == map.end()) continue;
    const std::vector<Posting>& list = terms_[it->second].postings;
    const float df = static_cast<float>(list.size());
    query_terms.push_back(QueryTerm{&list, std::log((n_f - df + 0.5f) / (df + 0.5f) + 1.0f)});
  }
  // A common word's postings are most of a large store, and each one's
  // score took two divisions; the one by avgdl is the same for every
  // document of one length.
  std::vector<float> length_parts(kTabledLengths);
  for (uint32_t dl = 0; dl < kTabledLengths; ++dl) length_parts[dl] = length_part_of(dl, avgdl);

  // The documents numbered [first, end): every term's postings in query
  // order, so each document's score is summed in the same order whatever
  // the pieces, in the scores of the thread that runs the piece; a score
  // starts at 0 as the sum does, and no term adds 0 (idf and tf are
  // positive), so 0 is left only where no term was found.
  const uint32_t docs = static_cast<uint32_t>(docs_.size());
  std::vector<uint32_t> orders(docs);
  const auto score_range = [&](uint32_t first, uint32_t end) {
    float* score = scores_for(docs_.size()).data();
    const float* length_part = length_parts.data();
    const DocLength* lengths = lengths_.data();
    const uint32_t width = end - first;
    for (const QueryTerm& term : query_terms) {
      const float idf = term.idf;
      for (const Posting& p : *term.postings) {
        if (p.doc - first >= width) continue;
        const DocLength& len = lengths[p.doc];
        const uint32_t dl = use_length_floors && len.floor != 0 ? len.floor : len.length;
        const float tf = static_cast<float>(p.count);
        // tf * (k1 + 1) * idf / (length part + tf), as one expression would.
        const float part = dl < kTabledLengths ? length_part[dl] : length_part_of(dl, avgdl);
        score[p.doc] += tf * kK1PlusOne * idf / (part + tf);
      }
    }
    return FtsHits::take_orders(std::span<float>(score + first, width), orders.data() + first);
  };

  if (pieces <= 1 || !run) {
    const FtsHits::RangeFigures figures = score_range(0, docs);
    return FtsHits(*this, std::move(orders), std::span<const FtsHits::RangeFigures>(&figures, 1));
  }
  // Each piece puts its own hits in buckets as well, which would otherwise
  // be one pass over every hit after the pieces. The buckets are set before
  // the scores are known, between bounds of them: no document scores more
  // than every term's limit as its count grows, and few score less than
  // the weakest term found once in a text four times the mean length.
  float best = 0.0f, weakest = std::numeric_limits<float>::max();
  const float long_text_part = length_part_of(static_cast<uint32_t>(std::min(4.0f * avgdl, 1e9f)), avgdl);
  for (const QueryTerm& term : query_terms) {
    best += kK1PlusOne * term.idf;
    weakest = std::min(weakest, kK1PlusOne * term.idf / (long_text_part + 1.0f));
  }
  const FtsHits::Buckets buckets =
      FtsHits::Buckets::spanning(FtsHits::order_of_score(best), FtsHits::order_of_score(weakest));
  std::vector<FtsHits::RangeFigures> figures(pieces);
  std::vector<FtsHits::BucketedRange> ranges(pieces);
  run(pieces, [&](size_t piece) {
    const uint32_t first = static_cast<uint32_t>(uint64_t{docs} * piece / pieces);
    const uint32_t end = static_cast<uint32_t>(uint64_t{docs} * (piece + 1) / pieces);
    figures[piece] = score_range(first, end);
    ranges[piece] = FtsHits::bucketed(std::span<const uint32_t>(orders).subspan(first, end - first), first, buckets);
  });
  return FtsHits(*this, std::move(orders), figures, buckets, std::move(ranges));
}

}  // namespace tq::fts
