#include "secret_scan/key_structure.h"

#include <cstdint>
#include <optional>

#include "secret_scan/binary_keys.h"
#include "secret_scan/der_header.h"

namespace tq::secret_scan {
namespace {

using der::Header;
using der::read_header;

bool is_version(std::string_view bytes, const Header& h, bool zero, bool one) {
  if (h.tag != der::kInteger || h.length != 1 || h.body_at >= bytes.size()) return false;
  const auto v = static_cast<uint8_t>(bytes[h.body_at]);
  return (zero && v == 0) || (one && v == 1);
}

// An AlgorithmIdentifier: a SEQUENCE opening with an OID.
bool opens_algorithm(std::string_view bytes, const Header& h) {
  return h.tag == der::kSequence && h.body_at < bytes.size() && static_cast<uint8_t>(bytes[h.body_at]) == der::kOid;
}

// The OID of the algorithm at `h` starts one of PKCS#5's or PKCS#12's
// password-based encryption arcs, as far as its bytes are there.
bool opens_password_encryption(std::string_view bytes, const Header& h) {
  const auto oid = read_header(bytes, h.body_at);
  if (!oid || oid->tag != der::kOid) return false;
  const std::string_view body = bytes.substr(oid->body_at, oid->length);
  if (body.size() < 8) return false;
  return body.starts_with("\x2A\x86\x48\x86\xF7\x0D\x01\x05") || body.starts_with("\x2A\x86\x48\x86\xF7\x0D\x01\x0C");
}

struct Shape {
  bool opens = false;
  std::optional<size_t> material_at;
};

// The key inside PKCS#8's OCTET STRING: PKCS#1 or SEC1 again, the raw key
// of Ed25519 and X25519 (an OCTET STRING), or DSA's x (an INTEGER).
std::optional<size_t> inner_material(std::string_view bytes, size_t at) {
  const auto inner = read_header(bytes, at);
  if (!inner) return std::nullopt;
  if (inner->tag == der::kOctetString || inner->tag == der::kInteger) return inner->body_at;
  if (inner->tag != der::kSequence) return std::nullopt;
  const auto version = read_header(bytes, inner->body_at);
  if (!version || !is_version(bytes, *version, true, true)) return std::nullopt;
  const auto key = read_header(bytes, version->body_at + 1);
  if (!key || (key->tag != der::kInteger && key->tag != der::kOctetString)) return std::nullopt;
  return key->body_at;
}

Shape der_shape(std::string_view bytes) {
  Shape shape;
  const auto outer = read_header(bytes, 0);
  if (!outer || outer->tag != der::kSequence || outer->length < 32) return shape;
  const auto first = read_header(bytes, outer->body_at);
  if (!first) return shape;
  if (is_version(bytes, *first, true, true)) {
    const auto second = read_header(bytes, first->body_at + 1);
    if (!second) return shape;
    // PKCS#1 RSAPrivateKey and DSA: the version, then the big integers.
    if (second->tag == der::kInteger && second->length >= 64) {
      shape.opens = true;
      shape.material_at = second->body_at;
      return shape;
    }
    // SEC1: version 1, then the key.
    if (second->tag == der::kOctetString && is_version(bytes, *first, false, true) && second->length >= 16) {
      shape.opens = true;
      shape.material_at = second->body_at;
      return shape;
    }
    // PKCS#8: the version, the algorithm, the key as an OCTET STRING.
    if (opens_algorithm(bytes, *second)) {
      shape.opens = true;
      const auto key = read_header(bytes, second->body_at + second->length);
      if (key && key->tag == der::kOctetString) shape.material_at = inner_material(bytes, key->body_at);
    }
    return shape;
  }
  // EncryptedPrivateKeyInfo: a password-based scheme, the encrypted key.
  if (opens_algorithm(bytes, *first) && opens_password_encryption(bytes, *first)) {
    shape.opens = true;
    const auto key = read_header(bytes, first->body_at + first->length);
    if (key && key->tag == der::kOctetString) shape.material_at = key->body_at;
  }
  return shape;
}

// "openssh-key-v1", a NUL, then the cipher's name as a string of its own.
Shape openssh_shape(std::string_view bytes) {
  Shape shape;
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (!bytes.starts_with(kMagic) || bytes.size() < kMagic.size() + 4) return shape;
  size_t length = 0;
  for (size_t i = 0; i < 4; ++i) length = (length << 8) | static_cast<uint8_t>(bytes[kMagic.size() + i]);
  const size_t name_at = kMagic.size() + 4;
  if (length == 0 || length > 64 || name_at + length > bytes.size()) return shape;
  for (char c : bytes.substr(name_at, length)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '@' || c == '.')) return shape;
  }
  shape.opens = true;
  shape.material_at = name_at + length;
  return shape;
}

}  // namespace

KeyOpening read_key_opening(std::string_view decoded) {
  Shape shape = der_shape(decoded);
  if (!shape.opens) shape = openssh_shape(decoded);
  if (!shape.opens && opens_with_openpgp_secret_key(decoded)) {
    shape.opens = true;
    shape.material_at = 6;
  }
  KeyOpening opening;
  opening.opens_key = shape.opens;
  if (shape.material_at && *shape.material_at < decoded.size()) opening.material = decoded.size() - *shape.material_at;
  return opening;
}

}  // namespace tq::secret_scan
