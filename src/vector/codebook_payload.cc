/*
 * Turns a codebook into its stored bytes and back, and opens the codebook held in a record.
 * Encoding writes the fields one after another, while decoding reads them at fixed offsets, so the
 * two must change together. Decoding checks the shape and length before it allocates, then builds
 * through Codebook::from_parts; from_record adds the checks on the surrounding record.
 */
#include "vector/codebook_payload.h"

#include <bit>
#include <cstring>

namespace tq::vector {
namespace {

// Shifts put the low byte first whatever the host's byte order.
void put_u16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void put_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 0; s < 32; s += 8) out.push_back(static_cast<uint8_t>(v >> s));
}
uint16_t get_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// Each byte is widened before its shift; as a plain int, a top byte of 128 or more would be
// shifted into the sign bit.
uint32_t get_u32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

std::vector<uint8_t> encode_codebook_payload(const Codebook& cb) {
  const std::vector<float>& centroids = cb.centroids();
  std::vector<uint8_t> out;
  out.reserve(kCodebookPayloadFixedBytes + 4 * centroids.size());
  put_u32(out, cb.version());
  out.insert(out.end(), cb.embedding_model_id().begin(), cb.embedding_model_id().end());
  put_u16(out, cb.embedding_dim());
  put_u32(out, cb.trained_population());
  put_u16(out, cb.num_subquantizers());
  put_u16(out, cb.centroids_per_subquantizer());
  put_u32(out, static_cast<uint32_t>(centroids.size()));
  // Stores the bit pattern, so -0.0 and NaNs come back unchanged and the decoded codebook compares
  // equal.
  for (float f : centroids) put_u32(out, std::bit_cast<uint32_t>(f));
  return out;
}

VectorResult<Codebook> decode_codebook_payload(std::span<const uint8_t> payload) {
  // Covers all the fixed-offset reads below, the last of which ends at byte 34.
  if (payload.size() < kCodebookPayloadFixedBytes) return make_err(VectorError::truncated("codebook payload truncated"));
  const uint8_t* p = payload.data();
  const uint32_t version = get_u32(p);
  EmbeddingModelId model_id;
  std::memcpy(model_id.data(), p + 4, model_id.size());
  const uint16_t dim = get_u16(p + 20);
  const uint32_t population = get_u32(p + 22);
  const uint16_t m = get_u16(p + 26);
  const uint16_t k = get_u16(p + 28);
  const uint32_t n = get_u32(p + 30);
  if (m == 0) return make_err(VectorError::corrupt("codebook payload has num_subquantizers = 0"));
  if (dim % m != 0)
    return make_err(VectorError::corrupt("codebook payload's embedding_dim doesn't divide evenly by num_subquantizers"));
  if (k > kMaxCentroidsPerSubquantizer)
    return make_err(VectorError::corrupt(
        "codebook payload's centroids_per_subquantizer exceeds 256; not representable by a u8 PQ code"));
  // With no centroids every code would name a centroid that does not exist.
  if (k == 0) return make_err(VectorError::corrupt("codebook payload has centroids_per_subquantizer = 0"));
  // A width of 768 with m = 96 and k = 256 expects 96 * 256 * 8 = 196608 floats, a payload of
  // 786466 bytes. Matching n against the shape first keeps a wild count from sizing the vector
  // below.
  const uint64_t expected = static_cast<uint64_t>(m) * k * (dim / m);
  if (n != expected)
    return make_err(VectorError::corrupt(
        "codebook payload's centroid count doesn't match num_subquantizers * centroids_per_subquantizer * "
        "subvector_dim"));
  const size_t rest = payload.size() - kCodebookPayloadFixedBytes;
  if (rest < 4 * static_cast<uint64_t>(n)) return make_err(VectorError::truncated("codebook payload truncated"));
  if (rest > 4 * static_cast<uint64_t>(n))
    return make_err(VectorError::corrupt("codebook payload has trailing garbage"));
  std::vector<float> centroids(n);
  for (uint32_t i = 0; i < n; ++i)
    centroids[i] = std::bit_cast<float>(get_u32(p + kCodebookPayloadFixedBytes + 4 * static_cast<size_t>(i)));
  return Codebook::from_parts(version, model_id, dim, population, m, k, std::move(centroids));
}

VectorResult<std::optional<Codebook>> Codebook::from_record(const std::optional<CodebookRecord>& newest) {
  // A store without a codebook is a success holding an empty optional, which callers can tell from
  // a damaged record.
  if (!newest) return std::optional<Codebook>{};
  if (!newest->body_is_data) return make_err(VectorError::corrupt("codebook record body is not a Data body"));
  if (!newest->payload) return make_err(VectorError::corrupt("codebook record has no CodebookPayload section"));
  TQ_ASSIGN_OR_RETURN(Codebook cb, decode_codebook_payload(*newest->payload));
  return std::optional<Codebook>(std::move(cb));
}

}  // namespace tq::vector
