/*
 * Turns a large JSON file of word vectors into one flat table ordered by word rank. The parser
 * feeds GloveSax one event at a time; it tracks its position by nesting depth and top-level key,
 * and collects words, components and each vector's offset separately. take() joins them once
 * parsing has ended, so "words" and "vectors" may come in either order, but "dimensions" must
 * precede "vectors". The first failure stops the parse and its message is the one reported.
 */
#include "glove_file.h"

#include <fstream>
#include <unordered_map>

#include <nlohmann/json.hpp>

namespace tq::make_glove_embedder {
namespace {

using json = nlohmann::json;

// Streams the file once: the word list and the vectors are ~300 MB of text,
// too much to hold as a document tree.
class GloveSax : public nlohmann::json_sax<json> {
 public:
  bool null() override { return scalar(); }
  bool boolean(bool) override { return scalar(); }
  // Whole numbers arrive through the integer callbacks, so "dimensions" and a component written as
  // 0 must be handled there as well as in number_float.
  bool number_integer(number_integer_t v) override { return number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
  bool binary(binary_t&) override { return scalar(); }

  bool string(string_t& value) override {
    // Depth 1 is the top object and depth 2 the list inside it, so strings nested deeper are not
    // taken as words.
    if (depth_ == 2 && top_key_ == "words") words_.push_back(std::move(value));
    return true;
  }

  bool start_object(std::size_t) override {
    ++depth_;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    if (depth_ == 3 && top_key_ == "vectors") {
      if (dims_ == 0) return fail("\"dimensions\" must come before \"vectors\"");
      collected_ = 0;
      // An offset, not a pointer, because later resizes may move the whole buffer.
      current_ = values_.size();
      values_.resize(values_.size() + dims_);
    }
    return true;
  }
  bool end_array() override {
    if (depth_ == 3 && top_key_ == "vectors") {
      // Only too few numbers is an error; extra ones were counted but not stored. With 100
      // dimensions, 104 numbers pass and 99 fail.
      if (collected_ < dims_) return fail("the vector of \"" + vector_word_ + "\" is too short");
      // emplace keeps the first entry, so a word that appears twice in "vectors" uses its first
      // vector.
      offsets_.emplace(std::move(vector_word_), current_);
    }
    --depth_;
    return true;
  }
  bool key(string_t& value) override {
    // Changes only at depth 1, so it still names the enclosing section while nested values are
    // read.
    if (depth_ == 1) top_key_ = value;
    if (depth_ == 2 && top_key_ == "vectors") vector_word_ = std::move(value);
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    return fail("not JSON at byte " + std::to_string(position) + ": " + e.what());
  }

  Result<GloveVectors, Error> take() {
    if (!error_.empty()) return make_err(Error{error_});
    if (dims_ == 0 || words_.empty()) return make_err(Error{"no \"dimensions\" or no \"words\""});
    GloveVectors out;
    out.dims = dims_;
    out.values.resize(words_.size() * dims_);
    for (size_t rank = 0; rank < words_.size(); ++rank) {
      auto it = offsets_.find(words_[rank]);
      if (it == offsets_.end()) return make_err(Error{"the word \"" + words_[rank] + "\" has no vector"});
      // Copies from file order to rank order: with 100 dimensions, the word of rank 2 fills values
      // 200 to 299.
      std::copy_n(values_.begin() + static_cast<std::ptrdiff_t>(it->second), dims_,
                  out.values.begin() + static_cast<std::ptrdiff_t>(rank * dims_));
    }
    out.words = std::move(words_);
    return out;
  }

 private:
  bool scalar() { return true; }
  bool number(double v) {
    if (depth_ == 1 && top_key_ == "dimensions") {
      // Checked before the cast, since converting a negative or too large double to an unsigned
      // integer is undefined.
      if (v < 1 || v > 65535) return fail("\"dimensions\" out of range");
      dims_ = static_cast<uint32_t>(v);
    } else if (depth_ == 3 && top_key_ == "vectors") {
      if (collected_ < dims_) values_[current_ + collected_] = static_cast<float>(v);
      ++collected_;
    }
    return true;
  }
  bool fail(std::string message) {
    // Returning false makes the parser stop; an earlier message is kept because it is nearer the
    // cause.
    if (error_.empty()) error_ = std::move(message);
    return false;
  }

  int depth_ = 0;
  std::string top_key_;
  std::string vector_word_;
  uint32_t dims_ = 0;
  size_t collected_ = 0;
  size_t current_ = 0;
  std::vector<std::string> words_;
  std::vector<float> values_;
  std::unordered_map<std::string, size_t> offsets_;
  std::string error_;
};

}  // namespace

Result<GloveVectors, Error> read_glove_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_err(Error{"cannot open " + path.string()});
  GloveSax sax;
  const bool parsed = json::sax_parse(in, &sax);
  // Asked before `parsed` is looked at, so a specific message wins over the general one below.
  auto out = sax.take();
  if (!out.ok()) return make_err(Error{path.string() + ": " + out.error().message});
  if (!parsed) return make_err(Error{path.string() + ": not a complete JSON document"});
  return out;
}

}  // namespace tq::make_glove_embedder
