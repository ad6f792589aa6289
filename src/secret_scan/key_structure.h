// What the decoded body of a private key's text block opens with: the
// ASN.1 of PKCS#1 RSAPrivateKey (and OpenSSL's DSA key), PKCS#8
// PrivateKeyInfo and EncryptedPrivateKeyInfo, SEC1 ECPrivateKey, the
// "openssh-key-v1" header, or an OpenPGP secret key packet. Only the
// opening is read, so a key shown shortened is known as well as a whole
// one. Pure functions over bytes; touches nothing.
#pragma once

#include <cstddef>
#include <string_view>

namespace tq::secret_scan {

struct KeyOpening {
  bool opens_key = false;  // the bytes open one of the structures above
  // Bytes of the key's own material that are there, past the framing that
  // every key of its kind shares ("MIIEpAIBAAKCAQEA" is framing alone).
  size_t material = 0;
};

KeyOpening read_key_opening(std::string_view decoded);

}  // namespace tq::secret_scan
