// What the decoded body of a private key's text block opens with: the
// ASN.1 of PKCS#1 RSAPrivateKey (and OpenSSL's DSA key), PKCS#8
// PrivateKeyInfo and EncryptedPrivateKeyInfo, SEC1 ECPrivateKey, the
// "openssh-key-v1" header, or an OpenPGP secret key packet; and where in
// those bytes the key keeps its secret. Only the opening is read, so a key
// shown shortened is known as well as a whole one. Pure functions over
// bytes; touches nothing.
#pragma once

#include <cstddef>
#include <string_view>

namespace tq::secret_scan {

struct KeyOpening {
  bool opens_key = false;  // the bytes open one of the structures above
  // The bytes [material_begin, material_end) are where the key keeps its
  // secret: PKCS#1's private integers, DSA's x, SEC1's private octets (in
  // PKCS#8 too), Ed25519's raw key, an encrypted key's ciphertext,
  // everything after an OpenSSH file's public keys. The framing every key
  // of a kind shares and its public part (an RSA key's modulus and
  // exponent after "MIIEpAIBAAKCAQEA", an OpenSSH file's header and public
  // key) lie outside. The range may begin and reach past the bytes read,
  // which hold as much of it as the text showed: the headers before it tell
  // where it lies.
  size_t material_begin = 0;
  size_t material_end = 0;
  // Whether the bytes read hold every header before the range.
  bool located() const { return material_begin < material_end; }
};

KeyOpening read_key_opening(std::string_view decoded);

}  // namespace tq::secret_scan
