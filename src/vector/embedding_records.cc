#include "vector/embedding_records.h"

#include "vector/fp16_section.h"

namespace tq::vector {

bool EmbeddingRecords::read_vector(const RecordLocation& location, std::span<float> row) const {
  const EmbeddingRead read = this->read(location);
  if (read.outcome != EmbeddingRead::Outcome::Read || !read.is_data || !read.has_embedding) return false;
  // An odd length is no section at all; another width came from another
  // embedding identity.
  if (read.embedding.size() % 2 != 0 || read.embedding.size() / 2 != row.size()) return false;
  return fp16_section_decode_into(read.embedding, row.data());
}

}  // namespace tq::vector
