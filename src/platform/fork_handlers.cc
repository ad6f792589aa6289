/*
 * Registers the three handlers through pthread_atfork(), keeping its argument order.
 */
#include "platform/fork_handlers.h"

#include <pthread.h>

namespace tq::platform {

void on_fork(void (*prepare)(), void (*parent)(), void (*child)()) { ::pthread_atfork(prepare, parent, child); }

}  // namespace tq::platform
