// A window holding one web view. A built-in document (inline HTML) is a
// privileged view: it may navigate only to its first load, refuses every
// later navigation and every new window, and its messages are taken only
// while the view still shows that document. A remote view (the builder)
// asks its navigation rule about every navigation and new window. Pages
// post text with `window.ipc.postMessage`, a user script over a script
// message handler; scripts are evaluated on the loop's thread. A view whose
// web process dies (a renderer crash) loads its page again in a new one:
// at once when the page had loaded since the last such reload, else at the
// next `present`. Every callback runs on the loop's thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/result.h"

namespace tq::desktop {

enum class NavigationVerdict { kAllow, kRefuse };

struct WebWindowOptions {
  std::string title;
  int width = 560;
  int height = 640;
  int min_width = 0;
  int min_height = 0;
  // Exactly one of the two.
  std::string html;  // a built-in document
  std::string url;   // a remote page
  // Runs in every document before its own scripts (top frame only).
  std::string init_script;
  // (text, the view's address when it was posted).
  std::function<void(const std::string& text, const std::string& uri)> on_message;
  // Remote views: every navigation and every new window.
  std::function<NavigationVerdict(const std::string& uri)> on_navigation;
  std::function<void(const std::string& uri)> on_new_window;
  // The user asked to close the window; the owner destroys it.
  std::function<void()> on_close_request;
};

class WebWindow {
 public:
  // The error names what failed: "couldn't open the window: ..." or
  // "couldn't create the webview: ...".
  static Result<std::unique_ptr<WebWindow>, std::string> open(WebWindowOptions options);
  ~WebWindow();

  void evaluate(const std::string& script);
  // Evaluates and hands the result's text (or the error) to `done`.
  void evaluate_with_result(const std::string& script, std::function<void(bool ok, const std::string& text)> done);
  void present();
  std::string uri() const;
  // The X window id of the top-level window, 0 when it has none.
  unsigned long native_id() const;
  // True once the first document finished loading.
  bool loaded() const;

 private:
  WebWindow() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tq::desktop
