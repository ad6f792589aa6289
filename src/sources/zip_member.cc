/*
 * Fetches one archive entry as checked text. The entry is found by name, its declared size is
 * compared with the cap, its data is read under the same cap, and the result must be UTF-8 before
 * it is handed over.
 */
#include "sources/zip_member.h"

#include "base/text.h"
#include "sources/member_helpers.h"

namespace tq::sources {

EngineResult<std::string> read_zip_member(zip_t* archive, std::string_view name) {
  // zip_name_locate needs a null-terminated name, which a string_view does not promise.
  const std::string key(name);
  const zip_int64_t index = zip_name_locate(archive, key.c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) return make_err(document_error(key + " missing: " + zip_archive::zip_description(archive)));
  zip_stat_t stat;
  zip_stat_init(&stat);
  // A failed stat or an unknown size is no error here; the capped read and the count after it
  // still decide.
  if (zip_stat_index(archive, static_cast<uint64_t>(index), 0, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) &&
      stat.size > kZipMemberCapBytes) {
    return make_err(document_error(key + ": decompresses to over the " + std::to_string(kZipMemberCapBytes) +
                                   "-byte cap; refusing"));
  }
  auto data = zip_archive::read_zip_entry_capped(archive, static_cast<uint64_t>(index), kZipMemberCapBytes);
  if (!data.ok()) return make_err(document_error(key + " isn't valid UTF-8: " + data.error()));
  if (data->size() > kZipMemberCapBytes) {
    return make_err(document_error(key + ": decompresses to over the " + std::to_string(kZipMemberCapBytes) +
                                   "-byte cap; refusing"));
  }
  if (!base::is_valid_utf8(*data)) {
    return make_err(document_error(key + " isn't valid UTF-8: the entry's bytes are not UTF-8 text"));
  }
  return std::move(data).value();
}

}  // namespace tq::sources
