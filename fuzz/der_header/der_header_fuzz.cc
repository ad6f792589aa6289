// The DER element header that the readers of whole key files and of a key
// body's opening share (der_header.h), read at every offset of any bytes.
//
// What must hold: a header read is there whole, its tag the byte at the
// offset and its length in DER's shortest form, so that written again it
// gives the same bytes.
#include <string>
#include <string_view>

#include "fuzz/common/fuzz_check.h"
#include "secret_scan/der_header.h"

namespace {

std::string der_header_bytes(uint8_t tag, size_t length) {
  std::string out(1, static_cast<char>(tag));
  if (length < 0x80) {
    out.push_back(static_cast<char>(length));
    return out;
  }
  std::string digits;
  for (size_t rest = length; rest != 0; rest >>= 8) digits.insert(digits.begin(), static_cast<char>(rest & 0xFF));
  out.push_back(static_cast<char>(0x80 | digits.size()));
  return out + digits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (size_t at = 0; at <= bytes.size(); ++at) {
    const auto header = tq::secret_scan::der::read_header(bytes, at);
    if (!header) continue;
    TQ_FUZZ_CHECK(header->body_at > at && header->body_at <= bytes.size(), "a header read past the bytes");
    TQ_FUZZ_CHECK(header->tag == static_cast<uint8_t>(bytes[at]), "a tag other than the byte at the offset");
    TQ_FUZZ_CHECK(der_header_bytes(header->tag, header->length) == bytes.substr(at, header->body_at - at),
                  "a header that does not write back to its bytes");
  }
  return 0;
}
