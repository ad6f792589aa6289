// The page commands on the projects of this computer: making a project,
// the list of projects, a project's files, showing a folder, a ZIP copy in
// Downloads, and the saved conversation. Each takes the message's args and
// answers data or a text for the user. Touches the sites root and the
// project folders (the copy also ~/Downloads).
#pragma once

#include "studio_app/studio.h"

namespace tq::studio_app {

inline constexpr size_t kTranscriptMessages = 200;
inline constexpr size_t kTranscriptContentChars = 20000;

Outcome project_create_command(Studio& studio, const Json& args);
Outcome projects_list_command(Studio& studio, const Json& args);
Outcome files_tree_command(Studio& studio, const Json& args);
Outcome reveal_project_folder(Studio& studio, const Json& args);
Outcome download_project_copy(Studio& studio, const Json& args);
Outcome load_transcript(Studio& studio, const Json& args);
// Refuses a save without a "messages" array rather than replacing the
// conversation with nothing.
Outcome save_transcript(Studio& studio, const Json& args);

}  // namespace tq::studio_app
