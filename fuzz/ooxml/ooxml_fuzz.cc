// ZIP archives and the Office packages in them (.docx, .pptx, .xlsx). The
// first byte picks the form of the rest: an even byte gives the archive's
// bytes as they are (the ZIP reader's own structures under attack), an odd
// one gives members as pieces (name, content, name, content...) that are
// packed into an archive here, stored or deflated, so that the fuzzer
// reaches the package readers' XML through valid archives.
//
// What must hold: a member read within the cap is no larger than the cap;
// the package readers answer with text or an error and never stop the
// process.
#include <zip.h>

#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/common/byte_reader.h"
#include "fuzz/common/fuzz_check.h"
#include "sources/office_text.h"
#include "sources/xlsx_text.h"
#include "sources/zip_member.h"
#include "zip_archive/zip_archive.h"

namespace {

using namespace tq::sources;

// The archive holding `members`, made in memory with libzip.
std::string packed(const std::vector<std::pair<std::string, std::string_view>>& members, bool deflate) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (buffer == nullptr) std::abort();
  zip_source_keep(buffer);
  zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
  if (archive == nullptr) std::abort();
  for (const auto& [name, content] : members) {
    zip_source_t* data = zip_source_buffer(archive, content.data(), content.size(), 0);
    const zip_int64_t index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(data);
      continue;
    }
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }
  std::string out;
  if (zip_close(archive) != 0) {
    zip_discard(archive);
  } else if (zip_source_open(buffer) == 0) {
    char chunk[65536];
    for (zip_int64_t n; (n = zip_source_read(buffer, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  zip_error_fini(&error);
  return out;
}

void read_package(std::string_view bytes) {
  if (auto archive = tq::zip_archive::open_zip_bytes(bytes); archive.ok()) {
    const zip_int64_t entries = zip_get_num_entries(archive->get(), 0);
    for (zip_int64_t i = 0; i < entries && i < 64; ++i) {
      constexpr uint64_t kCap = 1 << 20;
      if (auto entry = tq::zip_archive::read_zip_entry_capped(archive->get(), static_cast<zip_uint64_t>(i), kCap); entry.ok()) {
        TQ_FUZZ_CHECK(entry->size() <= kCap + 1, "an entry read past its cap");
      }
      if (const char* name = zip_get_name(archive->get(), static_cast<zip_uint64_t>(i), 0)) {
        (void)read_zip_member(archive->get(), name);
      }
    }
  }
  (void)docx_text(bytes);
  (void)pptx_text(bytes);
  (void)xlsx_text(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tq::fuzz::ByteReader in(data, size);
  const uint8_t form = in.byte();
  if (form % 2 == 0) {
    read_package(in.rest());
    return 0;
  }
  std::vector<std::pair<std::string, std::string_view>> members;
  while (!in.empty() && members.size() < 32) {
    std::string name(in.piece());
    const std::string_view content = in.piece();
    if (name.empty() || name.find('\0') != std::string::npos) continue;
    members.emplace_back(std::move(name), content);
  }
  const std::string archive = packed(members, form & 2);
  if (!archive.empty()) read_package(archive);
  return 0;
}
