// What the decoded body of a key block opens with (key_structure.h): the
// ASN.1 of PKCS#1, PKCS#8, encrypted PKCS#8 and SEC1, an openssh-key-v1
// header or an OpenPGP secret key packet, over any bytes.
//
// What must hold: where the key keeps its secret is a range that begins no
// later than it ends, and there is none when the bytes open no key; and
// bytes added at the end never undo an opening, since only the opening is
// read (a key shown shortened is the start of the whole one).
#include <string_view>

#include "fuzz/common/fuzz_check.h"
#include "secret_scan/key_structure.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  bool opened = false;
  for (size_t end = 0; end <= bytes.size(); ++end) {
    const tq::secret_scan::KeyOpening opening = tq::secret_scan::read_key_opening(bytes.substr(0, end));
    TQ_FUZZ_CHECK(opening.material_begin <= opening.material_end, "key material that ends before it begins");
    TQ_FUZZ_CHECK(opening.opens_key || opening.material_end == 0, "key material in bytes that open no key");
    TQ_FUZZ_CHECK(opening.opens_key || !opened, "bytes added at the end undid a key's opening");
    opened = opening.opens_key;
  }
  return 0;
}
