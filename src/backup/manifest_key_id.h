// The manifest's record of which key sealed a destination's blobs: an
// optional top-level member "key_id" holding backup_key_id() of that key,
// written after "snapshots". Readers of the manifest that do not know the
// member skip it, as they skip every unknown key, so destinations stay
// readable everywhere. Kept apart from the manifest's common JSON form,
// which this module reuses unchanged. Pure text work; touches no files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "records/json/json_read.h"

namespace tq::backup {

inline constexpr std::string_view kKeyIdMember = "key_id";

// True for 32 lower-case hexadecimal digits.
bool is_key_id_text(std::string_view text);

// The "key_id" member of a manifest text, none when it is absent or null.
// Everything else in the text is only checked for syntax; a key id of the
// wrong form or a member given twice fails the read.
records::json::JsonResult<std::optional<std::string>> read_manifest_key_id(std::string_view manifest_text);

// The pretty manifest text with the "key_id" member added as its last member.
std::string add_manifest_key_id(std::string manifest_text, std::string_view key_id);

}  // namespace tq::backup
