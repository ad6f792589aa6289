// Private keys in the binary forms the key tools write, known by the shape
// of their bytes whatever the file is called: DER (PKCS#8, encrypted
// PKCS#8, PKCS#1 RSA, SEC1 EC and DSA, as "openssl pkcs8 -outform DER" and
// "openssl rsa -outform DER" write them), an OpenPGP secret key or subkey
// packet opening the file ("gpg --export-secret-keys"), and a Tor key file
// ("== ed25519v1-secret" header, as hs_ed25519_secret_key); and the
// keystores that hold them, Java's JKS and JCEKS by their magic numbers and
// PKCS#12 by its ASN.1 shape (an Android "upload.keystore", a ".p12").
// Certificates and public keys in the same encodings are not private keys,
// and are told apart for the files named like keys that hold only them.
// Pure functions over a whole file's bytes.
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

// A Java keystore: JKS or JCEKS.
bool is_java_keystore(std::string_view bytes);

// A PKCS#12 file (PFX), the whole file one DER object.
bool is_pkcs12(std::string_view bytes);

// Any of the above.
bool is_binary_private_key(std::string_view bytes);

// Public material only: a DER certificate, SubjectPublicKeyInfo or
// RSAPublicKey, an OpenPGP public key ("gpg --export"), or text whose PEM
// and armored blocks are all certificates, requests, revocation lists,
// public keys, signatures or parameters.
bool is_public_key_material(std::string_view bytes);

}  // namespace tq::secret_scan
