// The studio program's side of the workspace's command bodies: a
// `studio::StudioHost` over the shared `Studio`, handing each body the
// program's operations (site service, trash, backups, pictures, build
// tasks) and its claims, queue and page replies. Made per command on the
// command's own thread; holds a share of the `Studio` until it ends.
#pragma once

#include <memory>

#include "studio_app/studio.h"

namespace tq::studio_app {

// Runs the workspace's body of one worker command (a name the workspace's
// `is_worker_command` knows) and sends its answer.
void run_worker_command(const std::shared_ptr<Studio>& studio, std::string_view command, const Json& args,
                        const Json& reply_id);

}  // namespace tq::studio_app
