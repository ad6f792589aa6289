// Work a process does around each fork() of itself, so that a child forked
// from a threaded parent never inherits a lock held by a thread it does not
// have. Owns nothing; the handlers stay registered for the process's life.
#pragma once

namespace tq::platform {

// `prepare` runs in the forking thread just before each fork, `parent` in
// the parent and `child` in the child just after it.
void on_fork(void (*prepare)(), void (*parent)(), void (*child)());

}  // namespace tq::platform
