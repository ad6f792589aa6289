#include "adversarial_texts.h"

#include <string_view>

namespace tq::bench {

namespace {

std::string repeated(std::string_view unit, size_t bytes) {
  std::string text;
  text.reserve(bytes + unit.size());
  while (text.size() < bytes) text.append(unit);
  return text;
}

}  // namespace

std::vector<AdversarialText> generate_adversarial_texts(size_t bytes) {
  return {
      // The first line of a PuTTY key file, with no private part after it.
      {"PuTTY headers", repeated("PuTTY-User-Key-File-3: ssh-ed25519\n", bytes)},
      // A BEGIN label every 35 bytes, each in a line an armor header's
      // reading passes over.
      {"BEGIN labels", repeated("A: -----BEGIN RSA PRIVATE KEY-----\n", bytes)},
      // Objects that open with a key type and never close.
      {"{\"kty\" runs", repeated("{\"kty\":\"EC\",", bytes)},
      // A token form's prefix run together into one stand-in ("xoxb-xoxb-"),
      // where every start matches to the same end.
      {"xoxb- runs", repeated("xoxb-", bytes)},
      // A registry login's "auth" over and over where a tool's credentials
      // file keeps it, each one decoded, none holding a secret.
      {"registry auth runs", "{\"auths\":{\"r\":{" + repeated("\"auth\":\"Ym9iOnBhc3N3b3Jk\",", bytes)},
      // Token entries of a token cache opened one in another, never closed.
      {"token cache entries", "[" + repeated("{\"_clientId\":\"c\",\"accessToken\":\"t\",\"x\":[", bytes)},
  };
}

}  // namespace tq::bench
