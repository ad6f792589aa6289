// Private keys in the binary forms the key tools write, known by the shape
// of their bytes whatever the file is called: DER (PKCS#8, encrypted
// PKCS#8, PKCS#1 RSA, SEC1 EC and DSA, as "openssl pkcs8 -outform DER" and
// "openssl rsa -outform DER" write them), an OpenPGP secret key or subkey
// packet opening the file ("gpg --export-secret-keys"), and a Tor key file
// ("== ed25519v1-secret" header, as hs_ed25519_secret_key). Certificates
// and public keys in the same encodings are not private keys. Pure
// functions over a whole file's bytes.
#pragma once

#include <string_view>

namespace tq::secret_scan {

// Whether the bytes are one DER object, the whole file, shaped as a private
// key's structure.
bool is_der_private_key(std::string_view bytes);

// Whether the file's first OpenPGP packet is a secret key or subkey (tags 5
// and 7) of a known version and public-key algorithm.
bool opens_with_openpgp_secret_key(std::string_view bytes);

// Whether the file opens with a Tor secret key header.
bool opens_with_tor_secret_key(std::string_view bytes);

// Any of the three.
bool is_binary_private_key(std::string_view bytes);

}  // namespace tq::secret_scan
