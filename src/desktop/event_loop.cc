/*
 * Runs the GLib main loop and carries work to it from other threads. `post` queues a function
 * under the mutex and schedules one idle source, whose `drain` runs the queue in order on the
 * loop's thread. Posters share the Impl and may outlive the EventLoop; `ended` then makes their
 * posts fail.
 */
#include "desktop/event_loop.h"

#include <gtk/gtk.h>

#include <deque>
#include <mutex>

namespace tq::desktop {

struct EventLoop::Impl : LoopPoster, std::enable_shared_from_this<Impl> {
  std::mutex mutex;
  std::deque<std::function<void()>> queue;
  bool ended = false;
  // True from scheduling an idle source until `drain` finds nothing more to run, so a burst of
  // posts shares one source.
  bool scheduled = false;
  GMainLoop* loop = nullptr;
  int exit_code = 0;

  bool post(std::function<void()> work) override {
    std::lock_guard lock(mutex);
    if (ended) return false;
    queue.push_back(std::move(work));
    schedule_locked();
    return true;
  }

  void schedule_locked() {
    if (scheduled) return;
    scheduled = true;
    // Weak, so a source still pending neither keeps the Impl alive nor touches it once it is gone.
    auto* self = new std::weak_ptr<Impl>(weak_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer data) -> gboolean {
          auto* weak = static_cast<std::weak_ptr<Impl>*>(data);
          if (auto impl = weak->lock()) impl->drain();
          return G_SOURCE_REMOVE;
        },
        self, [](gpointer data) { delete static_cast<std::weak_ptr<Impl>*>(data); });
  }

  void drain() {
    for (;;) {
      std::function<void()> work;
      {
        std::lock_guard lock(mutex);
        if (ended || queue.empty()) {
          scheduled = false;
          return;
        }
        work = std::move(queue.front());
        queue.pop_front();
      }
      // Run with the mutex released: it is not recursive, and work that posts again would
      // deadlock.
      work();
    }
  }
};

EventLoop::EventLoop() : impl_(std::make_shared<Impl>()) {}

EventLoop::~EventLoop() {
  std::lock_guard lock(impl_->mutex);
  impl_->ended = true;
  impl_->queue.clear();
  if (impl_->loop) g_main_loop_unref(impl_->loop);
}

Result<std::unique_ptr<EventLoop>, std::string> EventLoop::create() {
  if (!gtk_init_check(nullptr, nullptr)) return make_err(std::string("couldn't open the display"));
  std::unique_ptr<EventLoop> loop(new EventLoop());
  loop->impl_->loop = g_main_loop_new(nullptr, FALSE);
  return loop;
}

std::shared_ptr<LoopPoster> EventLoop::poster() const { return impl_; }

int EventLoop::run() {
  g_main_loop_run(impl_->loop);
  // Taken only after the loop has returned, since `drain` and `post` need the mutex while it runs.
  std::lock_guard lock(impl_->mutex);
  impl_->ended = true;
  impl_->queue.clear();
  return impl_->exit_code;
}

void EventLoop::quit(int code) {
  // Set before the loop is told to stop, as `run` returns it.
  impl_->exit_code = code;
  g_main_loop_quit(impl_->loop);
}

void EventLoop::run_pending() {
  // The null context is the default one, where `post` puts its idle sources, so queued work runs
  // here too.
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

}  // namespace tq::desktop
