// FtsIndex: the store's in-memory word index over the text of every live
// memory, scored with BM25 (k1 = 1.2, b = 0.75) in single precision. Built
// from the records at open, or read back from the image an earlier open
// saved (fts_image.h), and kept current by the store's writes and forgets.
// No lock of its own: the store's
// lock orders every change, and searches (const) may run concurrently.
#pragma once

#include "base/fnv1a.h"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/object_key.h"
#include "base/result.h"
#include "fts/doc_numbers.h"
#include "fts/key_score.h"

namespace tq::fts {

class BatchFolder;
class FtsHits;
class FtsRecords;
struct ImageAccess;
struct FtsBuild;
struct DictionaryUnavailable;

// How common words are in the index: its documents, and how many of them
// hold each of the words asked about.
struct WordCounts {
  uint64_t documents = 0;
  std::vector<uint64_t> holding;  // by word asked about
};

class FtsIndex {
 public:
  class Batch;

  // An empty index with normalisation (stop words, stemming) chosen here.
  explicit FtsIndex(bool normalize);

  // Builds a whole index from the store's records (its legacy open path):
  // see fts_build.h. Fails only when a record needs a dictionary that is not
  // loaded.
  static Result<FtsBuild, DictionaryUnavailable> build(const FtsRecords& records, bool normalize);

  // Records the text's hash, then indexes its tokens under the key; a text
  // without tokens leaves only the hash. A key that is already indexed has
  // its earlier text taken out first, so the index never counts it twice.
  void insert(const ObjectKey& key, std::string_view text);
  // Takes the key's hash, postings, length and length floor out; unknown
  // keys change nothing.
  void remove(const ObjectKey& key);
  // remove, then insert: how every write of a memory's text updates the index.
  void replace(const ObjectKey& key, std::string_view text);

  // Room for this many documents, so that filling a large index at open does
  // not rehash and move its tables on the way.
  void reserve_documents(size_t documents);

  // An empty batch that tokenises as this index does.
  Batch batch() const;
  // Inserts the batch's texts in the order they were added: the index ends
  // exactly as after inserting them one by one (the same term and document
  // numbers, postings in the same order), but the tokenising was done where
  // the batch was filled and each distinct term of the batch is looked up
  // once.
  void append(const Batch& batch);
  // Gives an indexed document a larger length for searches that use length
  // floors (a piece of a memory saved in pieces gets the whole memory's
  // length). A floor not above the document's length is not kept; a key
  // without a document is ignored.
  void set_length_floor(const ObjectKey& key, uint32_t floor);

  // The 64-bit FNV-1a hash of the key's text as last inserted.
  std::optional<uint64_t> text_hash(const ObjectKey& key) const;
  // Every key's text hash, by key ascending: a copy, which threads may read
  // while the index changes.
  std::vector<std::pair<ObjectKey, uint64_t>> text_hashes() const;
  // Keys with a text hash, texts without tokens included.
  size_t text_count() const { return doc_of_.size() + textless_.size(); }

  // Every document containing at least one query term, best first: higher
  // score, then text hash ascending (none first), then key ascending.
  std::vector<KeyScore> search(std::string_view query, bool use_length_floors) const;
  // Runs task(i) for every i in [0, n), on any threads, and returns when
  // all have run.
  using PieceRunner = std::function<void(size_t n, const std::function<void(size_t)>& task)>;
  // The same hits, scored but ordered only as far as they are read, with
  // each hit's rank (fts_hits.h); they read this index while in use. With
  // `pieces` above 1 and a runner, the documents are cut into that many
  // ranges scored side by side (each piece reads every posting of the query,
  // so few pieces pay); the hits are the same bit for bit.
  FtsHits scored_hits(std::string_view query, bool use_length_floors, size_t pieces = 1,
                      const PieceRunner& run = {}) const;

  bool normalize() const { return normalize_; }
  // N: the number of documents (texts that produced a token).
  size_t document_count() const { return doc_of_.size(); }
  uint64_t total_tokens() const { return total_tokens_; }
  uint64_t floor_excess() const { return floor_excess_; }
  std::optional<uint32_t> doc_len(const ObjectKey& key) const;
  std::optional<uint32_t> length_floor(const ObjectKey& key) const;
  // Number of distinct terms with postings.
  size_t term_count() const;
  // The documents containing a term, with the term's count in each, in
  // insertion order; empty for a term without postings.
  std::vector<std::pair<ObjectKey, uint32_t>> postings(std::string_view term) const;

  // The documents, and for each of `terms` (prompt_terms.h) how many of
  // them hold a word that holds it (word_holds_term): a term is looked up
  // in each form the stemmer counts the same, and the terms written without
  // blanks are found inside the index's words by one pass over the words
  // that hold such letters, whatever their number.
  WordCounts word_counts(const std::vector<std::string>& terms) const;

  // Equal indexes hold the same terms, documents and postings under the same
  // numbers, so they answer every search alike.
  bool operator==(const FtsIndex& other) const;

  // Terms are spread over this many maps by a hash of their text, so that
  // threads filling a new index can each own some of them.
  static constexpr size_t kTermShards = 16;
  static size_t term_shard(std::string_view term);

 private:
  friend class BatchFolder;
  friend class FtsHits;
  friend struct ImageAccess;
  using TermMap = std::unordered_map<std::string, uint32_t>;

  struct Posting {
    uint32_t doc;
    uint32_t count;
    bool operator==(const Posting&) const = default;
  };
  struct Term {
    std::string text;
    std::vector<Posting> postings;
    bool operator==(const Term&) const = default;
  };
  // Its terms, ascending, are doc_terms_[first, first + term_count): one
  // array for every document rather than a list each, as a million
  // documents read back at open would otherwise each allocate their own.
  struct Document {
    ObjectKey key;
    uint64_t text_hash = 0;  // beside the key a hit reads
    uint64_t first = 0;
    uint32_t term_count = 0;
  };
  // Apart from the documents, so that scoring a posting reads 8 bytes.
  struct DocLength {
    uint32_t length = 0;
    uint32_t floor = 0;  // 0: none; otherwise above length
    bool operator==(const DocLength&) const = default;
  };

  std::vector<std::string> terms_of(std::string_view text) const;
  std::span<const uint32_t> doc_terms(const Document& doc) const {
    return std::span(doc_terms_).subspan(static_cast<size_t>(doc.first), doc.term_count);
  }
  // Gives the document these terms, at the end of the array; the terms it
  // had are left behind, and once most of the array is left behind it is
  // packed again.
  void set_doc_terms(Document& doc, std::span<const uint32_t> sorted_terms);
  void pack_doc_terms();
  TermMap& term_map(std::string_view term) { return term_of_[term_shard(term)]; }
  const TermMap& term_map(std::string_view term) const { return term_of_[term_shard(term)]; }
  uint32_t intern(const std::string& term);
  void release_term(uint32_t id);
  void clear_floor(DocLength& len);
  // A free document number, or a new one.
  uint32_t take_doc_number();
  // Gives a batch's text with tokens a document number and files it under
  // its key with its terms (ascending); its postings are the caller's.
  uint32_t file_document(const ObjectKey& key, uint64_t text_hash, uint32_t length,
                         const std::vector<uint32_t>& sorted_terms);
  // file_document but for the key map (doc_of_), which is the caller's too.
  uint32_t take_document(const ObjectKey& key, uint64_t text_hash, uint32_t length,
                         const std::vector<uint32_t>& sorted_terms);

  bool normalize_;
  std::array<TermMap, kTermShards> term_of_;  // by term_shard
  std::vector<Term> terms_;
  std::vector<uint32_t> free_terms_;
  DocNumbers doc_of_;
  std::vector<Document> docs_;
  std::vector<uint32_t> doc_terms_;
  uint64_t doc_terms_left_behind_ = 0;
  std::vector<DocLength> lengths_;  // by document number, like docs_
  std::vector<uint32_t> free_docs_;
  // The text hashes of keys whose text gave no token (and so no document).
  std::unordered_map<ObjectKey, uint64_t, ObjectKeyHash> textless_;
  uint64_t total_tokens_ = 0;
  uint64_t floor_excess_ = 0;
};

// Texts of one stretch of documents, tokenised where the batch is filled (any
// thread) for FtsIndex::append. Holds each distinct term once and, for each
// text, its terms in order of first appearance with their counts.
class FtsIndex::Batch {
 public:
  void add(const ObjectKey& key, std::string_view text);
  size_t size() const { return docs_.size(); }

 private:
  friend class FtsIndex;
  friend class BatchFolder;
  explicit Batch(bool normalize) : normalize_(normalize) {}

  struct Doc {
    ObjectKey key;
    uint64_t hash = 0;
    uint32_t length = 0;  // tokens, repeats counted
    uint32_t first = 0;   // its (term, count) pairs: terms_[first, first + count)
    uint32_t count = 0;
  };
  struct TermCount {
    uint32_t term;  // number in the batch
    uint32_t count;
  };

  bool normalize_;
  std::unordered_map<std::string, uint32_t> number_of_;
  std::vector<std::string> texts_;  // the batch's terms by number
  std::vector<uint8_t> shards_;     // by number: the term's term_shard
  std::vector<uint32_t> last_place_;  // by number: its last pair in terms_
  std::vector<Doc> docs_;
  std::vector<TermCount> terms_;
};

// The standard 64-bit FNV-1a hash.
using base::fnv1a64;

}  // namespace tq::fts
