/*
 * Wraps one WebKitGTK view in a GTK top-level window and turns the view's signals into calls on
 * the functions given in the options. `open` sets up the message channel and the injected script,
 * then the view, and connects the handlers before it starts the load. The static handlers share
 * one Impl through a raw pointer. Its flags decide when a privileged view may navigate or speak,
 * and whether a dead view reloads now or at the next `present`.
 */
#include "desktop/web_window.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace tq::desktop {

namespace {

// The page's channel: only text reaches the program.
constexpr char kIpcScript[] =
    "(function () {"
    "  var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.ipc;"
    "  if (!handler) return;"
    "  Object.defineProperty(window, 'ipc', { value: Object.freeze({ postMessage: function (text) {"
    "    handler.postMessage(String(text)); } }), writable: false, configurable: false });"
    "})();";

// WebKit gives null while the view has no address; that becomes an empty string here.
std::string view_uri(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? uri : "";
}

}  // namespace

// Signal handlers get this object's plain address, so it must stay put on the heap and outlive the
// window.
struct WebWindow::Impl {
  WebWindowOptions options;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  bool privileged = false;
  // For a privileged view this is a latch: while false, navigations pass and messages are dropped;
  // once true, navigations are refused and messages from the recorded address are taken.
  bool first_load_committed = false;
  bool finished = false;
  std::string document_uri;  // what a privileged view shows
  // The web process died and no load has finished since.
  bool dead = false;
  // A reload is under way for a view that died.
  bool reviving = false;

  // Loads the view's page again in a new web process: a built-in document
  // from the text the program gave, so it is the program's page and none
  // other; a remote view its current address, through its navigation rule.
  void revive() {
    // Set before the load starts, so a second crash during it is seen as a repeat; only a finished
    // load clears it.
    reviving = true;
    if (privileged) {
      // Without this reset on_decide_policy would refuse the new load as a later navigation, and
      // on_load_changed would not record its address again.
      first_load_committed = false;
      webkit_web_view_load_html(view, options.html.c_str(), nullptr);
    } else {
      webkit_web_view_reload(view);
    }
  }

  // A view whose page worked comes back at once; one that died again
  // before its reload finished waits for the next present, so a page that
  // takes its web process down cannot loop.
  static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->dead = true;
    // First crash: `reviving` is false, so the page reloads. A second crash before the load
    // finishes finds it true and only leaves `dead` set for `present`.
    if (!impl->reviving) impl->revive();
  }

  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // A page can reach the message handler without going through `window.ipc`, so the String()
    // conversion in the script can't be relied on here.
    if (!value || !jsc_value_is_string(value)) return;
    // The returned text is owned by the caller, hence the copy and the g_free.
    char* text = jsc_value_to_string(value);
    const std::string message = text ? text : "";
    g_free(text);
    const std::string uri = view_uri(impl->view);
    // A privileged view speaks for the program only while it shows the
    // document the program gave it.
    if (impl->privileged && (!impl->first_load_committed || uri != impl->document_uri)) return;
    if (impl->options.on_message) impl->options.on_message(message, uri);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // FALSE leaves the decision to WebKit's default handling. Responses must leave here, because
    // the cast below fits only the two navigation kinds.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const std::string uri = webkit_uri_request_get_uri(request) ? webkit_uri_request_get_uri(request) : "";
    // Refused for both kinds of view; a remote one first hands the address to its owner, who may
    // open it elsewhere.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      if (!impl->privileged && impl->options.on_new_window) impl->options.on_new_window(uri);
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (impl->privileged) {
      if (impl->first_load_committed) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    // Refusal is the default: a remote view without a navigation rule loads nothing, not even its
    // first address.
    if (!impl->options.on_navigation || impl->options.on_navigation(uri) != NavigationVerdict::kAllow) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }

  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // Only the first commit is recorded, so if a privileged view ever shows another address, the
    // comparison in on_script_message fails and its messages are dropped.
    if (event == WEBKIT_LOAD_COMMITTED && !impl->first_load_committed) {
      impl->first_load_committed = true;
      impl->document_uri = view_uri(view);
    }
    if (event == WEBKIT_LOAD_FINISHED) {
      // Never set back, so `loaded` stays true even while a crashed page is reloading.
      impl->finished = true;
      impl->dead = false;
      impl->reviving = false;
    }
  }

  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    if (!impl->privileged && uri && impl->options.on_new_window) impl->options.on_new_window(uri);
    return nullptr;  // never a new window
  }

  // Returning TRUE stops GTK's default handler, which would destroy the window while Impl still
  // points to it.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->options.on_close_request) impl->options.on_close_request();
    return TRUE;  // the owner destroys the window
  }
};

Result<std::unique_ptr<WebWindow>, std::string> WebWindow::open(WebWindowOptions options) {
  std::unique_ptr<WebWindow> window(new WebWindow());
  window->impl_ = std::make_unique<Impl>();
  Impl& impl = *window->impl_;
  impl.options = std::move(options);
  // Inline HTML decides the kind of view; when it is given, `url` is not used.
  impl.privileged = !impl.options.html.empty();
  impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!impl.window) return make_err(std::string("couldn't open the window: GTK refused"));
  gtk_window_set_title(GTK_WINDOW(impl.window), impl.options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(impl.window), impl.options.width, impl.options.height);
  // The width switches the hint on for both sizes: with `min_width` 0, `min_height` has no effect.
  if (impl.options.min_width > 0) {
    GdkGeometry geometry{};
    geometry.min_width = impl.options.min_width;
    geometry.min_height = impl.options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(impl.window), nullptr, &geometry, GDK_HINT_MIN_SIZE);
  }
  g_signal_connect(impl.window, "delete-event", G_CALLBACK(Impl::on_delete), &impl);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The name "ipc" must match in three places: this signal's detail, the registration below and
  // the handler looked up in kIpcScript. Connecting first means no message can arrive unheard.
  g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(Impl::on_script_message), &impl);
  if (!webkit_user_content_manager_register_script_message_handler(content, "ipc")) {
    g_object_unref(content);
    gtk_widget_destroy(impl.window);
    return make_err(std::string("couldn't create the webview: the message channel could not be registered"));
  }
  std::string scripts = kIpcScript;
  // The newline keeps a `//` comment at the end of the init script from swallowing the channel
  // script.
  if (!impl.options.init_script.empty()) scripts = impl.options.init_script + "\n" + scripts;
  WebKitUserScript* user_script =
      webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);

  GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
  // The view holds its own reference to the content manager, so the local one is dropped.
  g_object_unref(content);
  if (!view) {
    gtk_widget_destroy(impl.window);
    return make_err(std::string("couldn't create the webview: WebKit refused"));
  }
  impl.view = WEBKIT_WEB_VIEW(view);
  WebKitSettings* settings = webkit_web_view_get_settings(impl.view);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(Impl::on_decide_policy), &impl);
  g_signal_connect(view, "load-changed", G_CALLBACK(Impl::on_load_changed), &impl);
  g_signal_connect(view, "create", G_CALLBACK(Impl::on_create), &impl);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(Impl::on_web_process_terminated), &impl);
  gtk_container_add(GTK_CONTAINER(impl.window), view);
  // Loading comes after the connections: if the first commit were missed, a privileged view would
  // drop every message.
  if (impl.privileged) {
    webkit_web_view_load_html(impl.view, impl.options.html.c_str(), nullptr);
  } else {
    webkit_web_view_load_uri(impl.view, impl.options.url.c_str());
  }
  gtk_widget_show_all(impl.window);
  return window;
}

// This body runs before `impl_` is freed, so a signal raised while the window is torn down still
// finds a live Impl.
WebWindow::~WebWindow() {
  if (impl_ && impl_->window) gtk_widget_destroy(impl_->window);
}

// No callback is passed, so the script's result and any error are dropped.
void WebWindow::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WebWindow::evaluate_with_result(const std::string& script,
                                     std::function<void(bool ok, const std::string& text)> done) {
  // The evaluation ends after this call returns, so the function moves to the heap and travels as
  // the user data; the completion lambda deletes it after its single call. `done` must hold a
  // function, as it is called unchecked.
  auto* callback = new std::function<void(bool, const std::string&)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* done = static_cast<std::function<void(bool, const std::string&)>*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          (*done)(false, error ? error->message : "evaluation failed");
          if (error) g_error_free(error);
        } else {
          // The result is converted as JavaScript would: the number 5 arrives as "5", the same as
          // the string "5".
          char* text = jsc_value_to_string(value);
          (*done)(true, text ? text : "");
          g_free(text);
          g_object_unref(value);
        }
        delete done;
      },
      callback);
}

void WebWindow::present() {
  // `dead` holds until a load finishes, so this also retries a page whose automatic reload
  // crashed.
  if (impl_->dead) impl_->revive();
  gtk_window_deiconify(GTK_WINDOW(impl_->window));
  gtk_widget_show(impl_->window);
  gtk_window_present(GTK_WINDOW(impl_->window));
}

std::string WebWindow::uri() const { return view_uri(impl_->view); }

unsigned long WebWindow::native_id() const {
  GdkWindow* window = gtk_widget_get_window(impl_->window);
  // The window has no GdkWindow until it is realized, and under Wayland it isn't an X11 one; the X
  // id may be read only after both tests.
  if (!window || !GDK_IS_X11_WINDOW(window)) return 0;
  return gdk_x11_window_get_xid(window);
}

bool WebWindow::loaded() const { return impl_->finished; }

}  // namespace tq::desktop
