// The files of an inline launch (collect_launch_files: encodings, the
// folder walk's rules for paths, base64 read leniently and sent padded)
// and the lenient base64 reading on its own.
//
// What must hold: text the strict reading takes reads the same leniently;
// what the lenient reading takes is, once written padded, read back to the
// same bytes; every base64 file sent is padded base64 of the bytes its
// content reads as, and every file given is either sent or skipped.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/base64.h"
#include "catalogue/live_records.h"
#include "fuzz/common/byte_reader.h"
#include "fuzz/common/fuzz_check.h"
#include "live/launch_files.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tq::fuzz::ByteReader in(data, size);
  const size_t count = in.byte() % 4;
  std::vector<tq::catalogue::LaunchFileParam> files;
  for (size_t i = 0; i < count; ++i) {
    const uint8_t choice = in.byte();
    tq::catalogue::LaunchFileParam file;
    file.path = std::string(in.piece());
    file.content = std::string(in.piece());
    if (choice % 3 == 1) file.encoding = "base64";
    if (choice % 3 == 2) file.encoding = std::string(in.piece());
    files.push_back(std::move(file));
  }
  const std::string_view text = in.rest();

  const std::optional<std::string> lenient = tq::base::decode_lenient_base64(text);
  if (const std::optional<std::string> strict = tq::base::decode_base64(text)) {
    TQ_FUZZ_CHECK(lenient == strict, "the lenient reading differs from the strict one");
  }
  if (lenient) {
    TQ_FUZZ_CHECK(tq::base::decode_base64(tq::base::encode_base64(*lenient)) == lenient,
                  "the padded form of the bytes read leniently reads as other bytes");
  }

  files.push_back({"index.html", std::string(text), "base64"});
  const auto collected = tq::live::collect_launch_files(files, 1 << 20);
  if (!collected.ok()) return 0;
  TQ_FUZZ_CHECK(collected->files.size() + collected->skipped.size() == files.size(), "a file was neither sent nor skipped");
  for (const tq::live::UploadFile& file : collected->files) {
    if (file.encoding != "base64") continue;
    const std::optional<std::string> bytes = tq::base::decode_base64(file.content);
    TQ_FUZZ_CHECK(bytes.has_value(), "base64 sent that is not padded base64");
    TQ_FUZZ_CHECK(file.content == tq::base::encode_base64(*bytes), "base64 sent in a form other than the padded one");
  }
  return 0;
}
