// Private keys written as structured data (structured_keys.h): JSON Web
// Keys with their private members and RSAKeyValue XML with its private
// parts, in any text.
//
// The input is a text and the letters of a value. What must hold: a JWK
// with a private member on a line of its own, and an RSAKeyValue with its
// private exponent, are found after any text, however its braces, brackets
// and quotes leave the reading; their public forms alone are not.
#include <string>
#include <string_view>

#include "fuzz/common/byte_reader.h"
#include "fuzz/common/fuzz_check.h"
#include "secret_scan/structured_keys.h"

namespace {

// The input's letters and digits (of both base64 alphabets), up to a
// thousand, made long enough and not one letter over and over, as a
// private member's value is.
std::string encoded_value(std::string_view letters) {
  std::string value;
  for (char c : letters.substr(0, 1000)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) value.push_back(c);
  }
  return value + "Qm2xV7pLr4TzW8nB";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using tq::secret_scan::holds_structured_private_key;
  tq::fuzz::ByteReader input(data, size);
  const std::string_view text = input.piece();
  const std::string value = encoded_value(input.rest());
  holds_structured_private_key(text);
  TQ_FUZZ_CHECK(holds_structured_private_key(std::string(text) + "\n{\"kty\":\"RSA\",\"n\":\"AQAB\",\"d\":\"" + value +
                                             "\"}\n"),
                "a private JWK after the text was not found");
  TQ_FUZZ_CHECK(holds_structured_private_key(std::string(text) + "\n<RSAKeyValue><Modulus>AQAB</Modulus><D>" + value +
                                             "</D></RSAKeyValue>\n"),
                "a private RSAKeyValue after the text was not found");
  TQ_FUZZ_CHECK(!holds_structured_private_key("{\"keys\":[{\"kty\":\"RSA\",\"n\":\"" + value + "\",\"e\":\"AQAB\"}]}"),
                "a public JWK was found private");
  TQ_FUZZ_CHECK(!holds_structured_private_key("<RSAKeyValue><Modulus>" + value +
                                              "</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>"),
                "a public RSAKeyValue was found private");
  return 0;
}
