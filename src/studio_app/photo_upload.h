// The user's own material handed to the hosted-site service: up to ten
// pictures sent as one multipart form to /v1/photos (names stripped of
// quotes, slashes and control characters, types of five kinds only, each
// under 10 MB, the whole batch or nothing), and a contact list added to a
// site's mailing list. Writes nothing on this computer; touches the network.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "live/live_settings.h"
#include "studio_app/studio.h"

namespace tq::studio_app {

inline constexpr size_t kMaxPhotos = 10;
inline constexpr size_t kMaxPhotoBytes = 10485760;
inline constexpr size_t kMaxContactsBytes = 1048576;

using PhotoUpload = studio::PhotoUpload;

// The batch the page's "files" describe, or the first refusal.
Result<std::vector<PhotoUpload>, std::string> upload_photos(const Json& args);
std::string photo_upload_body(const std::string& boundary, const std::vector<PhotoUpload>& batch);
// "----tqstudio" and 16 lower-case hexadecimal digits.
std::string photo_boundary();
Outcome upload_photo_batch(Studio& studio, const live::LiveConfig& config, const std::vector<PhotoUpload>& batch);
Outcome import_contacts(Studio& studio, const live::LiveConfig& config, std::string_view slug,
                        const std::string& csv, bool attested);

}  // namespace tq::studio_app
