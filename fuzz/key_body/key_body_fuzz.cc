// A private key's body as the secret scan judges it after a BEGIN label
// (key_body.h): base64 gathered through markup, character references,
// escapes, RTF control words, table pipes and line ends, decoded and read
// for a key's opening.
//
// What must hold: the verdict rests on the text before the next BEGIN label
// alone, which no body holds; and a body it takes makes the text of its
// label a private key for the outgoing check and the scan alike.
#include <string>
#include <string_view>

#include "fuzz/common/fuzz_check.h"
#include "secret_scan/key_body.h"
#include "secret_scan/secret_scan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view rest(reinterpret_cast<const char*>(data), size);
  const bool key = tq::secret_scan::is_key_body(rest);
  if (const size_t next = rest.find("-----BEGIN "); next != std::string_view::npos) {
    TQ_FUZZ_CHECK(key == tq::secret_scan::is_key_body(rest.substr(0, next)),
                  "the text after the next BEGIN label changed the verdict");
  }
  const std::string block = "-----BEGIN RSA PRIVATE KEY-----" + std::string(rest);
  if (key) {
    TQ_FUZZ_CHECK(tq::secret_scan::holds_private_key(block), "a key body under its label is no private key");
    TQ_FUZZ_CHECK(tq::secret_scan::would_redact(block), "the scan keeps a key body under its label");
  }
  return 0;
}
