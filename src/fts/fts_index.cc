#include "fts/fts_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include "fts/fts_settings.h"
#include "fts/tokenizer.h"

namespace tq::fts {
namespace {

// BM25 with k1 = 1.2 and b = 0.75, written out as the index promises:
// tf * (k1 + 1) * idf / ((dl * b / avgdl + (1 - b)) * k1 + tf).
constexpr float kK1PlusOne = 2.2f;
constexpr float kK1 = 1.2f;
constexpr float kB = 0.75f;
constexpr float kOneMinusB = 0.25f;

int32_t total_order_key(float f) {
  int32_t bits = std::bit_cast<int32_t>(f);
  return bits ^ static_cast<int32_t>(static_cast<uint32_t>(bits >> 31) >> 1);
}

// Per-thread accumulation space indexed by document number, so a search
// touches only the documents its terms reach and never allocates per query
// once warm.
struct Scratch {
  std::vector<float> score;
  std::vector<uint8_t> seen;
  std::vector<uint32_t> touched;
};

Scratch& scratch_for(size_t docs) {
  thread_local Scratch s;
  if (s.score.size() < docs) {
    s.score.resize(docs, 0.0f);
    s.seen.resize(docs, 0);
  }
  return s;
}

}  // namespace

uint64_t fnv1a64(std::string_view bytes) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

FtsIndex::FtsIndex() : FtsIndex(fts_normalize_enabled()) {}
FtsIndex::FtsIndex(bool normalize) : normalize_(normalize) {}

std::vector<std::string> FtsIndex::terms_of(std::string_view text) const {
  std::vector<std::string> tokens = fts_tokenize(text);
  if (normalize_) normalise_tokens(tokens);
  return tokens;
}

uint32_t FtsIndex::intern(const std::string& term) {
  auto it = term_of_.find(term);
  if (it != term_of_.end()) return it->second;
  uint32_t id;
  if (!free_terms_.empty()) {
    id = free_terms_.back();
    free_terms_.pop_back();
    terms_[id].text = term;
  } else {
    id = static_cast<uint32_t>(terms_.size());
    terms_.push_back(Term{term, {}});
  }
  term_of_.emplace(term, id);
  return id;
}

void FtsIndex::release_term(uint32_t id) {
  term_of_.erase(terms_[id].text);
  terms_[id] = Term{};
  free_terms_.push_back(id);
}

void FtsIndex::clear_floor(Document& doc) {
  if (doc.floor == 0) return;
  floor_excess_ -= doc.floor > doc.length ? doc.floor - doc.length : 0;
  doc.floor = 0;
}

void FtsIndex::insert(const ObjectKey& key, std::string_view text) {
  if (doc_of_.contains(key)) remove(key);
  text_hash_[key] = fnv1a64(text);
  std::vector<std::string> tokens = terms_of(text);
  if (tokens.empty()) return;

  std::vector<uint32_t> ids;
  ids.reserve(tokens.size());
  for (const std::string& t : tokens) ids.push_back(intern(t));
  std::sort(ids.begin(), ids.end());

  uint32_t d;
  if (!free_docs_.empty()) {
    d = free_docs_.back();
    free_docs_.pop_back();
  } else {
    d = static_cast<uint32_t>(docs_.size());
    docs_.emplace_back();
  }
  Document& doc = docs_[d];
  doc.key = key;
  doc.length = static_cast<uint32_t>(std::min<size_t>(tokens.size(), std::numeric_limits<uint32_t>::max()));
  doc.floor = 0;
  doc.terms.clear();
  for (size_t i = 0; i < ids.size();) {
    size_t j = i;
    while (j < ids.size() && ids[j] == ids[i]) ++j;
    terms_[ids[i]].postings.push_back(Posting{d, static_cast<uint32_t>(std::min<size_t>(j - i, UINT32_MAX))});
    doc.terms.push_back(ids[i]);
    i = j;
  }
  doc_of_.emplace(key, d);
  total_tokens_ += doc.length;
}

void FtsIndex::remove(const ObjectKey& key) {
  text_hash_.erase(key);
  auto it = doc_of_.find(key);
  if (it == doc_of_.end()) return;
  const uint32_t d = it->second;
  Document& doc = docs_[d];
  for (uint32_t id : doc.terms) {
    std::vector<Posting>& list = terms_[id].postings;
    std::erase_if(list, [d](const Posting& p) { return p.doc == d; });
    if (list.empty()) release_term(id);
  }
  clear_floor(doc);
  total_tokens_ -= doc.length;
  doc_of_.erase(it);
  docs_[d] = Document{};
  free_docs_.push_back(d);
}

void FtsIndex::replace(const ObjectKey& key, std::string_view text) {
  remove(key);
  insert(key, text);
}

void FtsIndex::set_length_floor(const ObjectKey& key, uint32_t floor) {
  auto it = doc_of_.find(key);
  if (it == doc_of_.end()) return;
  Document& doc = docs_[it->second];
  clear_floor(doc);
  if (floor > doc.length) {
    doc.floor = floor;
    floor_excess_ += floor - doc.length;
  }
}

std::optional<uint64_t> FtsIndex::text_hash(const ObjectKey& key) const {
  auto it = text_hash_.find(key);
  if (it == text_hash_.end()) return std::nullopt;
  return it->second;
}

std::optional<uint32_t> FtsIndex::doc_len(const ObjectKey& key) const {
  auto it = doc_of_.find(key);
  if (it == doc_of_.end()) return std::nullopt;
  return docs_[it->second].length;
}

std::optional<uint32_t> FtsIndex::length_floor(const ObjectKey& key) const {
  auto it = doc_of_.find(key);
  if (it == doc_of_.end() || docs_[it->second].floor == 0) return std::nullopt;
  return docs_[it->second].floor;
}

std::vector<std::pair<ObjectKey, uint32_t>> FtsIndex::postings(std::string_view term) const {
  std::vector<std::pair<ObjectKey, uint32_t>> out;
  auto it = term_of_.find(std::string(term));
  if (it == term_of_.end()) return out;
  for (const Posting& p : terms_[it->second].postings) out.emplace_back(docs_[p.doc].key, p.count);
  return out;
}

std::vector<KeyScore> FtsIndex::search(std::string_view query, bool use_length_floors) const {
  const size_t n = doc_of_.size();
  if (n == 0 || term_of_.empty()) return {};
  const uint64_t total = total_tokens_ + (use_length_floors ? floor_excess_ : 0);
  const float n_f = static_cast<float>(n);
  const float avgdl = static_cast<float>(total) / n_f;

  std::vector<std::string> tokens = terms_of(query);
  std::vector<std::string_view> used;
  Scratch& s = scratch_for(docs_.size());
  for (const std::string& token : tokens) {
    if (std::find(used.begin(), used.end(), token) != used.end()) continue;
    used.push_back(token);
    auto it = term_of_.find(token);
    if (it == term_of_.end()) continue;
    const std::vector<Posting>& list = terms_[it->second].postings;
    const float df = static_cast<float>(list.size());
    const float idf = std::log((n_f - df + 0.5f) / (df + 0.5f) + 1.0f);
    for (const Posting& p : list) {
      const Document& doc = docs_[p.doc];
      const uint32_t dl = use_length_floors && doc.floor != 0 ? doc.floor : doc.length;
      const float tf = static_cast<float>(p.count);
      const float term_score =
          tf * kK1PlusOne * idf / ((static_cast<float>(dl) * kB / avgdl + kOneMinusB) * kK1 + tf);
      if (!s.seen[p.doc]) {
        s.seen[p.doc] = 1;
        s.touched.push_back(p.doc);
        s.score[p.doc] = 0.0f;
      }
      s.score[p.doc] += term_score;
    }
  }

  struct Hit {
    int32_t order;
    bool has_hash;
    uint64_t hash;
    const ObjectKey* key;
    float score;
  };
  std::vector<Hit> hits;
  hits.reserve(s.touched.size());
  for (uint32_t d : s.touched) {
    const ObjectKey& key = docs_[d].key;
    auto h = text_hash_.find(key);
    hits.push_back(Hit{total_order_key(s.score[d]), h != text_hash_.end(), h != text_hash_.end() ? h->second : 0,
                       &key, s.score[d]});
    s.seen[d] = 0;
  }
  s.touched.clear();
  std::sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) {
    if (a.order != b.order) return a.order > b.order;
    if (a.has_hash != b.has_hash) return !a.has_hash;
    if (a.hash != b.hash) return a.hash < b.hash;
    return *a.key < *b.key;
  });
  std::vector<KeyScore> out;
  out.reserve(hits.size());
  for (const Hit& h : hits) out.push_back(KeyScore{*h.key, h.score});
  return out;
}

}  // namespace tq::fts
