#include "secret_scan/key_structure.h"

#include <algorithm>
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
// password-based encryption arcs, as far as its bytes are there: where
// they end inside it, the PKCS arc both share is enough.
bool opens_password_encryption(std::string_view bytes, const Header& h) {
  const auto oid = read_header(bytes, h.body_at);
  if (!oid || oid->tag != der::kOid) return false;
  const std::string_view body = bytes.substr(oid->body_at, oid->length);
  constexpr std::string_view kPkcs("\x2A\x86\x48\x86\xF7\x0D\x01");
  if (body.size() < 8) return body.size() == kPkcs.size() && oid->length > body.size() && body == kPkcs;
  return body.starts_with("\x2A\x86\x48\x86\xF7\x0D\x01\x05") || body.starts_with("\x2A\x86\x48\x86\xF7\x0D\x01\x0C");
}

// Where the secret lies, when the bytes read hold the headers before it:
// none when they end before telling.
struct Material {
  size_t begin = 0;
  size_t end = 0;
};

struct Shape {
  bool opens = false;
  std::optional<Material> material;
};

constexpr size_t kToTheEnd = static_cast<size_t>(-1);

std::optional<Material> body_of(const Header& h) { return Material{h.body_at, h.body_at + h.length}; }

// The element after the one at `h`, when its header is among the bytes.
std::optional<Header> next_header(std::string_view bytes, const Header& h) {
  if (h.length > bytes.size() - std::min(bytes.size(), h.body_at)) return std::nullopt;
  return read_header(bytes, h.body_at + h.length);
}

// PKCS#1's and DSA's integers after the version, from the first one at
// `first` to the end of the sequence at `end`: RSA's modulus and public
// exponent are public, its private exponent and the rest are not; DSA's
// p, q, g and y are public, its x is not. RSA's second integer is a small
// exponent, DSA's a q of 160 bits or more.
std::optional<Material> private_integers(std::string_view bytes, const Header& first, size_t end) {
  const auto second = next_header(bytes, first);
  if (!second || second->tag != der::kInteger) return std::nullopt;
  const bool rsa = second->length < 20;
  std::optional<Header> at = second;
  for (int skip = rsa ? 1 : 3; skip > 0 && at; --skip) at = next_header(bytes, *at);
  if (!at || at->tag != der::kInteger) return std::nullopt;
  if (rsa) return Material{at->body_at, end};
  return body_of(*at);
}

// The key of PKCS#1, DSA or SEC1 after the version at `version`: the
// private integers, or SEC1's private octets.
std::optional<Material> sequence_material(std::string_view bytes, const Header& version, size_t end) {
  const auto key = next_header(bytes, version);
  if (!key) return std::nullopt;
  if (key->tag == der::kOctetString) return body_of(*key);
  if (key->tag == der::kInteger) return private_integers(bytes, *key, end);
  return std::nullopt;
}

// The key inside PKCS#8's OCTET STRING: PKCS#1 or SEC1 again, the raw key
// of Ed25519 and X25519 (an OCTET STRING), or DSA's x (an INTEGER).
std::optional<Material> inner_material(std::string_view bytes, size_t at) {
  const auto inner = read_header(bytes, at);
  if (!inner) return std::nullopt;
  if (inner->tag == der::kOctetString || inner->tag == der::kInteger) return body_of(*inner);
  if (inner->tag != der::kSequence) return std::nullopt;
  const auto version = read_header(bytes, inner->body_at);
  if (!version || !is_version(bytes, *version, true, true)) return std::nullopt;
  return sequence_material(bytes, *version, inner->body_at + inner->length);
}

Shape der_shape(std::string_view bytes) {
  Shape shape;
  const auto outer = read_header(bytes, 0);
  if (!outer || outer->tag != der::kSequence || outer->length < 32) return shape;
  const auto first = read_header(bytes, outer->body_at);
  if (!first) return shape;
  const size_t outer_end = outer->body_at + outer->length;
  if (is_version(bytes, *first, true, true)) {
    const auto second = read_header(bytes, first->body_at + 1);
    if (!second) return shape;
    // PKCS#1 RSAPrivateKey and DSA: the version, then the big integers;
    // SEC1: version 1, then the key.
    if ((second->tag == der::kInteger && second->length >= 64) ||
        (second->tag == der::kOctetString && is_version(bytes, *first, false, true) && second->length >= 16)) {
      shape.opens = true;
      shape.material = sequence_material(bytes, *first, outer_end);
      return shape;
    }
    // PKCS#8: the version, the algorithm, the key as an OCTET STRING.
    if (opens_algorithm(bytes, *second)) {
      shape.opens = true;
      const auto key = next_header(bytes, *second);
      if (key && key->tag == der::kOctetString) shape.material = inner_material(bytes, key->body_at);
    }
    return shape;
  }
  // EncryptedPrivateKeyInfo: a password-based scheme, the encrypted key.
  if (opens_algorithm(bytes, *first) && opens_password_encryption(bytes, *first)) {
    shape.opens = true;
    const auto key = next_header(bytes, *first);
    if (key && key->tag == der::kOctetString) shape.material = body_of(*key);
  }
  return shape;
}

// The big-endian 32-bit number at `at`, when it is among the bytes.
std::optional<size_t> ssh_u32(std::string_view bytes, size_t at) {
  if (at > bytes.size() || bytes.size() - at < 4) return std::nullopt;
  size_t value = 0;
  for (size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<uint8_t>(bytes[at + i]);
  return value;
}

// Where the string at `at` (its length, then its bytes) ends, when its
// length is among the bytes; it may end past them.
std::optional<size_t> ssh_string_end(std::string_view bytes, size_t at) {
  const auto length = ssh_u32(bytes, at);
  if (!length) return std::nullopt;
  return at + 4 + *length;
}

// "openssh-key-v1" and a NUL open the key, which no other text decodes
// to; the cipher's name as a string of its own, the KDF's name and
// options, the number of keys and their public halves follow, and the
// private section (encrypted or not) after them is the secret.
Shape openssh_shape(std::string_view bytes) {
  Shape shape;
  constexpr std::string_view kMagic("openssh-key-v1\0", 15);
  if (!bytes.starts_with(kMagic)) return shape;
  shape.opens = true;
  if (bytes.size() < kMagic.size() + 4) return shape;
  const size_t length = *ssh_u32(bytes, kMagic.size());
  const size_t name_at = kMagic.size() + 4;
  if (length == 0 || length > 64 || name_at + length > bytes.size()) return shape;
  for (char c : bytes.substr(name_at, length)) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '@' || c == '.')) return shape;
  }
  std::optional<size_t> at = name_at + length;
  for (int field = 0; field < 2 && at; ++field) at = ssh_string_end(bytes, *at);  // the KDF's name and options
  const std::optional<size_t> keys = at ? ssh_u32(bytes, *at) : std::nullopt;
  if (!keys || *keys == 0 || *keys > 16) return shape;
  at = *at + 4;
  for (size_t key = 0; key < *keys && at; ++key) at = ssh_string_end(bytes, *at);
  if (at) shape.material = Material{*at, kToTheEnd};
  return shape;
}

}  // namespace

KeyOpening read_key_opening(std::string_view decoded) {
  Shape shape = der_shape(decoded);
  if (!shape.opens) shape = openssh_shape(decoded);
  if (!shape.opens && opens_with_openpgp_secret_key(decoded)) {
    shape.opens = true;
    shape.material = Material{6, kToTheEnd};
  }
  KeyOpening opening;
  opening.opens_key = shape.opens;
  if (shape.opens && shape.material && shape.material->begin < shape.material->end) {
    opening.material_begin = shape.material->begin;
    opening.material_end = shape.material->end;
  }
  return opening;
}

}  // namespace tq::secret_scan
