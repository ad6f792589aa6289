#include "secret_scan/binary_keys.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "secret_scan/der_header.h"

namespace tq::secret_scan {

namespace {

using der::kInteger;
using der::kOctetString;
using der::kOid;
using der::kSequence;

struct Der {
  uint8_t tag = 0;
  std::string_view body;
  size_t size = 0;  // header and body
};

// One whole DER element at the start of `bytes`.
std::optional<Der> read_der(std::string_view bytes) {
  const auto header = der::read_header(bytes, 0);
  if (!header || header->length > bytes.size() - header->body_at) return std::nullopt;
  return Der{header->tag, bytes.substr(header->body_at, header->length), header->body_at + header->length};
}

// The elements that make up a constructed element's body exactly, or none
// when they do not.
std::optional<std::vector<Der>> read_children(std::string_view body) {
  std::vector<Der> children;
  while (!body.empty()) {
    auto child = read_der(body);
    if (!child) return std::nullopt;
    children.push_back(*child);
    body.remove_prefix(child->size);
  }
  return children;
}

bool is_small_integer(const Der& der, uint8_t value) {
  return der.tag == kInteger && der.body.size() == 1 && static_cast<uint8_t>(der.body[0]) == value;
}

// An AlgorithmIdentifier: a SEQUENCE that opens with an OID.
bool is_algorithm(const Der& der) {
  if (der.tag != kSequence) return false;
  const auto first = read_der(der.body);
  return first && first->tag == kOid;
}

// The OID of an AlgorithmIdentifier starts with one of PKCS#5's or PKCS#12's
// password-based encryption arcs: a key encrypted with a passphrase.
bool names_password_encryption(const Der& algorithm) {
  const auto oid = read_der(algorithm.body);
  if (!oid) return false;
  constexpr std::string_view kPkcs5 = "\x2A\x86\x48\x86\xF7\x0D\x01\x05";
  constexpr std::string_view kPkcs12Pbe = "\x2A\x86\x48\x86\xF7\x0D\x01\x0C\x01";
  return oid->body.starts_with(kPkcs5) || oid->body.starts_with(kPkcs12Pbe);
}

bool all_integers(const std::vector<Der>& children) {
  return std::all_of(children.begin(), children.end(), [](const Der& d) { return d.tag == kInteger; });
}

}  // namespace

bool is_der_private_key(std::string_view bytes) {
  const auto outer = read_der(bytes);
  if (!outer || outer->tag != kSequence || outer->size != bytes.size()) return false;
  const auto children = read_children(outer->body);
  if (!children || children->size() < 2) return false;
  const std::vector<Der>& c = *children;
  // PKCS#8 PrivateKeyInfo / OneAsymmetricKey: version 0 or 1, the
  // algorithm, the key as an OCTET STRING, then optional attributes and
  // public key. (A public key's SubjectPublicKeyInfo has no version and
  // holds a BIT STRING.)
  if (c.size() >= 3 && (is_small_integer(c[0], 0) || is_small_integer(c[0], 1)) && is_algorithm(c[1]) &&
      c[2].tag == kOctetString)
    return true;
  // EncryptedPrivateKeyInfo: a password-based encryption scheme and the
  // encrypted key.
  if (c.size() == 2 && is_algorithm(c[0]) && names_password_encryption(c[0]) && c[1].tag == kOctetString) return true;
  // PKCS#1 RSAPrivateKey: version, n, e, d, p, q, dp, dq, qinv (and, with
  // version 1, more primes). An RSAPublicKey is n and e alone.
  if (c.size() >= 9 && (is_small_integer(c[0], 0) || is_small_integer(c[0], 1)) &&
      std::all_of(c.begin(), c.begin() + 9, [](const Der& d) { return d.tag == kInteger; }))
    return true;
  // SEC1 ECPrivateKey: version 1, the key, optional [0] parameters and [1]
  // public key.
  if (c.size() <= 4 && is_small_integer(c[0], 1) && c[1].tag == kOctetString &&
      std::all_of(c.begin() + 2, c.end(), [](const Der& d) { return d.tag == 0xA0 || d.tag == 0xA1; }))
    return true;
  // OpenSSL's DSA private key: version 0, p, q, g, y, x.
  if (c.size() == 6 && is_small_integer(c[0], 0) && all_integers(c)) return true;
  return false;
}

namespace {

// The tag of the file's first OpenPGP packet when it is a key packet of a
// known version and public-key algorithm (5 and 7 secret, 6 and 14
// public), else 0.
unsigned openpgp_first_key_tag(std::string_view bytes) {
  if (bytes.size() < 2) return 0;
  const auto first = static_cast<uint8_t>(bytes[0]);
  if ((first & 0x80) == 0) return 0;
  unsigned tag = 0;
  size_t header = 0;
  if (first & 0x40) {  // the new packet format
    tag = first & 0x3F;
    const auto length = static_cast<uint8_t>(bytes[1]);
    if (length < 192) header = 2;
    else if (length < 224) header = 3;
    else if (length == 255) header = 6;
    else return 0;  // a partial length, which no key packet has
  } else {
    tag = (first >> 2) & 0x0F;
    constexpr std::array<size_t, 4> kHeaders = {2, 3, 5, 1};
    header = kHeaders[first & 0x03];
  }
  if (tag != 5 && tag != 7 && tag != 6 && tag != 14) return 0;
  const std::string_view body = bytes.substr(std::min(header, bytes.size()));
  if (body.empty()) return 0;
  const auto version = static_cast<uint8_t>(body[0]);
  // Version 3 keeps two bytes of validity between its creation time and
  // the algorithm; later versions go straight on.
  size_t algorithm_at = 0;
  if (version == 3) algorithm_at = 7;
  else if (version >= 4 && version <= 6) algorithm_at = 5;
  else return 0;
  if (body.size() <= algorithm_at) return 0;
  constexpr std::array<uint8_t, 13> kAlgorithms = {1, 2, 3, 16, 17, 18, 19, 20, 22, 25, 26, 27, 28};
  const auto algorithm = static_cast<uint8_t>(body[algorithm_at]);
  return std::find(kAlgorithms.begin(), kAlgorithms.end(), algorithm) != kAlgorithms.end() ? tag : 0;
}

bool is_oid(const Der& der, std::string_view body) { return der.tag == kOid && der.body == body; }

// A certificate (to be signed, its algorithm, the signature), a public
// key's SubjectPublicKeyInfo (algorithm, BIT STRING) or an RSAPublicKey
// (n and e), the whole file.
bool is_der_public_key_or_certificate(std::string_view bytes) {
  const auto outer = read_der(bytes);
  if (!outer || outer->tag != kSequence || outer->size != bytes.size()) return false;
  const auto children = read_children(outer->body);
  if (!children) return false;
  const std::vector<Der>& c = *children;
  constexpr uint8_t kBitString = 0x03;
  if (c.size() == 3 && c[0].tag == kSequence && is_algorithm(c[1]) && c[2].tag == kBitString) return true;
  if (c.size() == 2 && is_algorithm(c[0]) && c[1].tag == kBitString) return true;
  return c.size() == 2 && all_integers(c);
}

// The labels of PEM blocks that hold nothing private.
constexpr std::array<std::string_view, 11> kPublicPemLabels = {
    "CERTIFICATE",      "TRUSTED CERTIFICATE", "X509 CRL",      "CERTIFICATE REQUEST", "NEW CERTIFICATE REQUEST",
    "PUBLIC KEY",       "RSA PUBLIC KEY",      "PGP PUBLIC KEY BLOCK", "PGP SIGNATURE", "DH PARAMETERS",
    "EC PARAMETERS"};

// Text of one or more PEM or OpenPGP armored blocks, every one public.
bool holds_only_public_blocks(std::string_view bytes) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t blocks = 0;
  for (size_t at = bytes.find(kBegin); at != std::string_view::npos; at = bytes.find(kBegin, at + 1)) {
    const std::string_view rest = bytes.substr(at + kBegin.size(), 64);
    const size_t end = rest.find("-----");
    if (end == std::string_view::npos ||
        std::find(kPublicPemLabels.begin(), kPublicPemLabels.end(), rest.substr(0, end)) == kPublicPemLabels.end())
      return false;
    ++blocks;
  }
  return blocks > 0;
}

}  // namespace

bool opens_with_openpgp_secret_key(std::string_view bytes) {
  const unsigned tag = openpgp_first_key_tag(bytes);
  return tag == 5 || tag == 7;
}

bool opens_with_tor_secret_key(std::string_view bytes) {
  // "== ed25519v1-secret: type0 ==" and NUL padding to 32 bytes, before
  // the expanded secret key.
  return bytes.starts_with("== ed25519v1-secret");
}

bool is_java_keystore(std::string_view bytes) {
  // JKS's magic number 0xFEEDFEED or JCEKS's 0xCECECECE, then format
  // version 1 or 2.
  if (bytes.size() < 8) return false;
  const std::string_view magic = bytes.substr(0, 4);
  if (magic != "\xFE\xED\xFE\xED" && magic != "\xCE\xCE\xCE\xCE") return false;
  const std::string_view version = bytes.substr(4, 4);
  return version == std::string_view("\0\0\0\x01", 4) || version == std::string_view("\0\0\0\x02", 4);
}

bool is_pkcs12(std::string_view bytes) {
  // PFX: version 3, the authenticated safe as a ContentInfo of PKCS#7 data
  // or signed data, then the optional MAC data.
  const auto outer = read_der(bytes);
  if (!outer || outer->tag != kSequence || outer->size != bytes.size()) return false;
  const auto children = read_children(outer->body);
  if (!children || children->size() < 2 || children->size() > 3) return false;
  const std::vector<Der>& c = *children;
  if (!is_small_integer(c[0], 3) || c[1].tag != kSequence) return false;
  const auto content_type = read_der(c[1].body);
  constexpr std::string_view kData("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x01", 9);
  constexpr std::string_view kSignedData("\x2A\x86\x48\x86\xF7\x0D\x01\x07\x02", 9);
  return content_type && (is_oid(*content_type, kData) || is_oid(*content_type, kSignedData));
}

bool is_binary_private_key(std::string_view bytes) {
  return is_der_private_key(bytes) || opens_with_openpgp_secret_key(bytes) || opens_with_tor_secret_key(bytes) ||
         is_java_keystore(bytes) || is_pkcs12(bytes);
}

bool is_public_key_material(std::string_view bytes) {
  if (is_der_public_key_or_certificate(bytes)) return true;
  const unsigned tag = openpgp_first_key_tag(bytes);
  if (tag == 6 || tag == 14) return true;
  return holds_only_public_blocks(bytes);
}

}  // namespace tq::secret_scan
