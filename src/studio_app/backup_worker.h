// The background backup worker: a thread that wakes from time to time (or
// when woken), decides which projects are due, backs them up one at a time
// through the same run as the page's `backup.sync`, makes the account-wide
// step every 15 minutes (trash marks in step, missing projects restored),
// and publishes its status code. Stays out of the way of a build task and
// ends at the studio's quit, between projects.
// Touches what the backup runs touch; logs to standard error.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "studio_app/studio.h"

namespace tq::studio_app {

// One pass; the seconds to wait before the next.
uint64_t run_backup_pass(Studio& studio);
// A pass that survives an unexpected failure (status "idle", 300 s).
uint64_t backup_worker(Studio& studio);
// Starts the worker "studio-backup", which ends at the workers' stop; false
// when it could not start.
bool start_backup_worker(const std::shared_ptr<Studio>& studio);

// "storage_full", "sign_in" or empty.
std::string_view backup_error_code(std::string_view text);

}  // namespace tq::studio_app
