// ZIP archive members as the document readers take them: one entry read
// whole as UTF-8 text within the 64 MiB member cap (the declared size is
// checked before any data is inflated, and the inflated bytes are counted as
// they come). Opening archives and reading entries is zip_archive's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/engine_error.h"
#include "zip_archive/zip_archive.h"

namespace tq::sources {

inline constexpr uint64_t kZipMemberCapBytes = 67108864;

// The entry's text: "<name> missing: <description>" when there is none,
// "<name> isn't valid UTF-8: <description>" when it cannot be read or is not
// UTF-8, "<name>: decompresses to over the 67108864-byte cap; refusing" when
// it is larger; all DocumentExtraction.
EngineResult<std::string> read_zip_member(zip_t* archive, std::string_view name);

}  // namespace tq::sources
