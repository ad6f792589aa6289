/*
 * Supplies the default vector reader, which fetches a whole record through EmbeddingRecords::read
 * and decodes its half-precision embedding into the caller's row.
 */
#include "vector/embedding_records.h"

#include "vector/fp16_section.h"

namespace tq::vector {
namespace {

class WholeRecordVectors final : public EmbeddingRecords::VectorReader {
 public:
  explicit WholeRecordVectors(const EmbeddingRecords& records) : records_(records) {}

  bool read(const RecordLocation& location, std::span<float> row) override {
    const EmbeddingRead read = records_.read(location);
    if (read.outcome != EmbeddingRead::Outcome::Read || !read.is_data || !read.has_embedding) return false;
    // An odd length is no section at all; another width came from another
    // embedding identity.
    if (read.embedding.size() % 2 != 0 || read.embedding.size() / 2 != row.size()) return false;
    // The decoder writes one float per two bytes and knows no row length, so the width check above
    // is what keeps it inside row.
    return fp16_section_decode_into(read.embedding, row.data());
  }

 private:
  // Borrowed, so the records must outlive the reader.
  const EmbeddingRecords& records_;
};

}  // namespace

std::unique_ptr<EmbeddingRecords::VectorReader> EmbeddingRecords::vector_reader() const {
  return std::make_unique<WholeRecordVectors>(*this);
}

}  // namespace tq::vector
