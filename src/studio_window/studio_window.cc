/*
 * Builds the studio's GTK window and carries traffic between two web views and the rest of the
 * program. StudioWindow::open creates the widgets, web contexts and signal handlers, and the Impl
 * it fills holds the state that the static callbacks reach through their data pointer. Requests
 * for the two schemes end in respond, page messages and menu choices go out through the option
 * callbacks, and JavaScript calls go in through call_async. The policy handlers decide where each
 * view may go, the preview's by the slug that show_preview stores before it loads. Other methods
 * need a window that open returned, and work from another thread must come through post_to_main.
 */
#include "studio_window/studio_window.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <mutex>

#include "studio_app/page_messages.h"
#include "studio_app/studio_protocols.h"
#include "studio_app/web_origins.h"

namespace tq::studio_window {
namespace {

using studio_app::AssetResponse;

// Before the page's own scripts, in the top frame of the screens view only.
constexpr const char* kIpcScript =
    "window.ipc = Object.freeze({ postMessage: (text) => "
    "window.webkit.messageHandlers.ipc.postMessage(String(text)) });";

void respond(WebKitURISchemeRequest* request, const AssetResponse& answer) {
  // g_bytes_new copies the body, so the stream stays readable after the caller's answer is gone.
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  // Any status other than 200 goes out with the reason "Not Found", whatever its number is.
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status),
                                        answer.status == 200 ? "OK" : "Not Found");
  webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // The response takes ownership of the headers here, which is why they are the one object not
  // released below.
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Valid just for navigation and new-window decisions, as the cast fails for a response decision.
// Callers therefore test the decision type first. An address WebKit doesn't give becomes the empty
// string.
std::string request_uri(WebKitPolicyDecision* decision) {
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
      WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  return uri ? uri : "";
}

// Runs a function posted by post_to_main, then frees it. Removing the source afterwards is needed:
// a second run would use the deleted function.
gboolean run_posted(gpointer data) {
  auto* work = static_cast<std::function<void()>*>(data);
  (*work)();
  delete work;
  return G_SOURCE_REMOVE;
}

// Runs a function body in a view and reports once, later, from the main loop. The arguments are
// null or an a{sv} dictionary whose keys become variables in the body. On success the callback
// gets true and the result as JSON, on failure false and the error's message.
void call_async(WebKitWebView* view, const std::string& body, GVariant* arguments,
                std::function<void(bool, const std::string&)> done) {
  // The result arrives after this function has returned, so the callback moves to the heap and the
  // completion handler deletes it. An empty callback becomes a null pointer, which the handler
  // tests before calling.
  auto* held = done ? new std::function<void(bool, const std::string&)>(std::move(done)) : nullptr;
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), arguments, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        auto* callback = static_cast<std::function<void(bool, const std::string&)>*>(data);
        GError* error = nullptr;
        // The finish call is made even with no callback, because the value or error it hands over
        // has to be released.
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (callback) {
          if (!value) {
            (*callback)(false, error ? error->message : "failed");
          } else {
            // A result with no JSON form, such as undefined from a body that returns nothing,
            // gives a null pointer here and is reported as the text "null".
            char* text = jsc_value_to_json(value, 0);
            (*callback)(true, text ? text : "null");
            g_free(text);
          }
        }
        if (error) g_error_free(error);
        if (value) g_object_unref(value);
        delete callback;
      },
      held);
}

}  // namespace

// The window's widgets and state. GTK and WebKit hold this object's address as callback data, so
// it lives on the heap behind impl_ and must outlast the window.
struct StudioWindow::Impl {
  StudioWindowOptions options;
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
  WebKitWebView* screens = nullptr;
  WebKitWebView* preview = nullptr;
  // Empty until the first show_preview. Hiding the preview keeps it, so reload_preview still works
  // on a hidden view, and on_preview_policy judges navigation by it.
  std::optional<std::string> shown_slug;
  // Turns true at the first place_preview and stays so; until then the preview keeps the 1 by 1
  // size set below.
  bool bounds_known = false;
  double x = 0, y = 0, w = 1, h = 1;
  // Set when the screens view first finishes a load and not cleared again, unlike preview_done,
  // which show_preview and reload_preview reset.
  bool screens_done = false;
  bool preview_done = false;

  static void on_screens_scheme(WebKitURISchemeRequest* request, gpointer) {
    respond(request, studio_app::serve_studio_asset(webkit_uri_scheme_request_get_uri(request)));
  }
  static void on_preview_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    respond(request, studio_app::serve_preview_request(impl->options.sites_root,
                                                       webkit_uri_scheme_request_get_uri(request)));
  }
  // Passes a page's message to on_page_message together with the view's address. The address is
  // checked at each message, so text posted while the view shows another origin is dropped.
  static void on_script_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    // The injected window.ipc turns its argument into a string, so a message of another type was
    // posted straight to the handler; it is dropped.
    if (!value || !jsc_value_is_string(value) || !impl->options.on_page_message) return;
    const char* uri = webkit_web_view_get_uri(impl->screens);
    // Copied because the pointer belongs to the view and may change if the callback starts a
    // navigation.
    const std::string page = uri ? uri : "";
    if (!studio_app::is_studio_origin(page)) return;
    char* text = jsc_value_to_string(value);
    impl->options.on_page_message(text ? text : "", page);
    g_free(text);
  }
  // Keeps the screens view on the studio's origin and refuses new windows. TRUE tells WebKit the
  // decision has been made; FALSE leaves it to WebKit's default, which covers response decisions
  // too.
  static gboolean on_screens_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        !studio_app::is_studio_origin(request_uri(decision))) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  // Refuses new windows as well, but first offers the address to the browser callback when
  // preview_new_window says so. Other navigation is checked against the slug being shown.
  static gboolean on_preview_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      const std::string uri = request_uri(decision);
      if (studio_app::preview_new_window(uri) == studio_app::NewWindow::kOpenInBrowser && impl->options.open_in_browser) {
        impl->options.open_in_browser(uri);
      }
      // Ignored whether or not the browser took the address, so no second web view is opened.
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        !studio_app::preview_may_navigate(request_uri(decision), impl->shown_slug)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    return FALSE;
  }
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    // WebKit also sends FINISHED after a failed load, so the done flags mean that loading has
    // ended, not that the page arrived.
    if (event != WEBKIT_LOAD_FINISHED) return;
    if (view == impl->screens) impl->screens_done = true;
    if (view == impl->preview) impl->preview_done = true;
  }
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (impl->options.on_quit) impl->options.on_quit();
    // TRUE stops GTK from destroying the window itself. Closing is thus just a request to on_quit,
    // and the window goes when the StudioWindow is destroyed.
    return TRUE;
  }

  // Adds an item that runs the action when activated by mouse or key. A key of 0 means no
  // accelerator.
  void menu_item(GtkWidget* menu, GtkAccelGroup* accel, const char* label, std::function<void()> action,
                 guint key = 0, GdkModifierType mods = GdkModifierType(0)) {
    GtkWidget* item = gtk_menu_item_new_with_mnemonic(label);
    if (key) gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
    // The signal connection owns this copy: its destroy notify deletes the action when the item
    // goes away, so the action can run many times until then.
    auto* held = new std::function<void()>(std::move(action));
    g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) { (*static_cast<std::function<void()>*>(data))(); }),
        held, [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  static void separator(GtkWidget* menu) { gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new()); }
  // Puts a titled entry on the bar and returns the menu beneath it, which is the one that items
  // must be added to.
  GtkWidget* submenu(GtkWidget* bar, const char* label) {
    GtkWidget* top = gtk_menu_item_new_with_mnemonic(label);
    GtkWidget* menu = gtk_menu_new();
    gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
    gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    return menu;
  }
  void edit(WebKitWebView* view, const char* command) {
    webkit_web_view_execute_editing_command(view, command);
  }
  // Picks the target of the Edit commands: the preview when it has the keyboard focus, else the
  // screens view, even if neither is focused.
  WebKitWebView* focused_view() {
    return preview && gtk_widget_has_focus(GTK_WIDGET(preview)) ? preview : screens;
  }

  GtkWidget* build_menu_bar(GtkAccelGroup* accel) {
    GtkWidget* bar = gtk_menu_bar_new();
    // Makes an action that reports the given id to on_menu. The closure keeps the bare pointer, so
    // ids must be string literals or live as long as the menu.
    auto choose = [this](const char* id) {
      return [this, id] {
        if (options.on_menu) options.on_menu(id);
      };
    };
    const auto ctrl = GDK_CONTROL_MASK;
    const auto ctrl_shift = GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
    GtkWidget* app = submenu(bar, "TavelQuorn _Studio");
    menu_item(app, accel, "_About", [this] {
      gtk_show_about_dialog(GTK_WINDOW(window), "program-name", "TavelQuorn Studio", "version", "2.1.2", nullptr);
    });
    separator(app);
    menu_item(app, accel, "E_xit", [this] { if (options.on_quit) options.on_quit(); }, GDK_KEY_q, ctrl);
    GtkWidget* file = submenu(bar, "_File");
    menu_item(file, accel, "New Site", choose("new"), GDK_KEY_n, ctrl);
    menu_item(file, accel, "Open in Files", choose("reveal"), GDK_KEY_r, ctrl_shift);
    separator(file);
    menu_item(file, accel, "_Close", [this] { if (options.on_quit) options.on_quit(); }, GDK_KEY_F4, GDK_MOD1_MASK);
    GtkWidget* edit_menu = submenu(bar, "_Edit");
    // GTK 3 windows try accelerators before the focused widget sees the key. These items therefore
    // take Ctrl+Z and the like away from the page and have to pass the command on to the focused
    // view.
    menu_item(edit_menu, accel, "_Undo", [this] { edit(focused_view(), WEBKIT_EDITING_COMMAND_UNDO); }, GDK_KEY_z, ctrl);
    menu_item(edit_menu, accel, "_Redo", [this] { edit(focused_view(), WEBKIT_EDITING_COMMAND_REDO); }, GDK_KEY_y, ctrl);
    separator(edit_menu);
    menu_item(edit_menu, accel, "Cu_t", [this] { edit(focused_view(), WEBKIT_EDITING_COMMAND_CUT); }, GDK_KEY_x, ctrl);
    menu_item(edit_menu, accel, "_Copy", [this] { edit(focused_view(), WEBKIT_EDITING_COMMAND_COPY); }, GDK_KEY_c, ctrl);
    menu_item(edit_menu, accel, "_Paste", [this] { edit(focused_view(), WEBKIT_EDITING_COMMAND_PASTE); }, GDK_KEY_v, ctrl);
    menu_item(edit_menu, accel, "Select _All", [this] { edit(focused_view(), WEBKIT_EDITING_COMMAND_SELECT_ALL); },
              GDK_KEY_a, ctrl);
    GtkWidget* site = submenu(bar, "_Site");
    menu_item(site, accel, "Publish", choose("publish"), GDK_KEY_p, ctrl_shift);
    menu_item(site, accel, "Reload Preview", choose("reload"), GDK_KEY_r, ctrl);
    GtkWidget* win = submenu(bar, "_Window");
    menu_item(win, accel, "Minimize", [this] { gtk_window_iconify(GTK_WINDOW(window)); }, GDK_KEY_m, ctrl);
    menu_item(win, accel, "Maximize", [this] {
      if (gtk_window_is_maximized(GTK_WINDOW(window))) {
        gtk_window_unmaximize(GTK_WINDOW(window));
      } else {
        gtk_window_maximize(GTK_WINDOW(window));
      }
    });
    GtkWidget* help = submenu(bar, "_Help");
    menu_item(help, accel, "TavelQuorn Help", choose("help"));
    return bar;
  }

  // Places the preview by its margins from the overlay's top left corner, which works because open
  // aligns it to the start on both axes. Fractions are cut off and sizes kept at 1 or more: a w of
  // 640.8 gives 640, and an h of 0.5 gives 0, raised to 1. A size of -1 would mean no request to
  // GTK.
  void apply_bounds() {
    gtk_widget_set_margin_start(GTK_WIDGET(preview), static_cast<gint>(x));
    gtk_widget_set_margin_top(GTK_WIDGET(preview), static_cast<gint>(y));
    gtk_widget_set_size_request(GTK_WIDGET(preview), std::max(1, static_cast<int>(w)), std::max(1, static_cast<int>(h)));
  }
};

Result<std::unique_ptr<StudioWindow>, std::string> StudioWindow::open(StudioWindowOptions options) {
  if (!gtk_init_check(nullptr, nullptr)) return make_err(std::string("couldn't open the window: no display"));
  // Owns the half-built window from here on, so an early return below destroys whatever was made
  // through the destructor.
  std::unique_ptr<StudioWindow> out(new StudioWindow());
  out->impl_ = std::make_unique<Impl>();
  Impl& impl = *out->impl_;
  impl.options = std::move(options);

  impl.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!impl.window) return make_err(std::string("couldn't open the window: GTK made none"));
  gtk_window_set_title(GTK_WINDOW(impl.window), "TavelQuorn Studio");
  gtk_window_set_default_size(GTK_WINDOW(impl.window), 1200, 800);
  GdkGeometry smallest{};
  smallest.min_width = 900;
  smallest.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(impl.window), nullptr, &smallest, GDK_HINT_MIN_SIZE);
  g_signal_connect(impl.window, "delete-event", G_CALLBACK(Impl::on_delete), &impl);
  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(impl.window), accel);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), impl.build_menu_bar(accel), FALSE, FALSE, 0);
  impl.overlay = gtk_overlay_new();
  gtk_box_pack_start(GTK_BOX(box), impl.overlay, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(impl.window), box);

  WebKitWebContext* screens_context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(screens_context, std::string(studio_app::kScreensScheme).c_str(),
                                         Impl::on_screens_scheme, &impl, nullptr);
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Connected before the handler name is registered, so that no message can arrive without a
  // listener.
  g_signal_connect(content, "script-message-received::ipc", G_CALLBACK(Impl::on_script_message), &impl);
  if (!webkit_user_content_manager_register_script_message_handler(content, "ipc")) {
    g_object_unref(content);
    g_object_unref(screens_context);
    return make_err(std::string("couldn't create the screens: the page channel could not be made"));
  }
  // The null lists put no limit on addresses, so the script runs in whatever page the top frame
  // loads; on_script_message does the origin check.
  WebKitUserScript* ipc = webkit_user_script_new(kIpcScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                 WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, ipc);
  webkit_user_script_unref(ipc);
  // Both properties can be set only at construction, hence g_object_new with the context and the
  // content manager together.
  impl.screens = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", screens_context,
                                              "user-content-manager", content, nullptr));
  // The view keeps its own references: the context and its scheme handler
  // go with the view when the window closes.
  g_object_unref(content);
  g_object_unref(screens_context);
  if (!impl.screens) return make_err(std::string("couldn't create the screens: WebKit made no view"));
  g_signal_connect(impl.screens, "decide-policy", G_CALLBACK(Impl::on_screens_policy), &impl);
  g_signal_connect(impl.screens, "load-changed", G_CALLBACK(Impl::on_load_changed), &impl);
  gtk_container_add(GTK_CONTAINER(impl.overlay), GTK_WIDGET(impl.screens));

  // The preview runs pages an AI made: its own context and content
  // manager, no page channel, and one origin per project.
  WebKitWebContext* preview_context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(preview_context, std::string(studio_app::kPreviewScheme).c_str(),
                                         Impl::on_preview_scheme, &impl, nullptr);
  WebKitUserContentManager* preview_content = webkit_user_content_manager_new();
  impl.preview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", preview_context,
                                              "user-content-manager", preview_content, nullptr));
  g_object_unref(preview_content);
  g_object_unref(preview_context);
  if (!impl.preview) return make_err(std::string("couldn't create the preview: WebKit made no view"));
  g_signal_connect(impl.preview, "decide-policy", G_CALLBACK(Impl::on_preview_policy), &impl);
  g_signal_connect(impl.preview, "load-changed", G_CALLBACK(Impl::on_load_changed), &impl);
  gtk_widget_set_halign(GTK_WIDGET(impl.preview), GTK_ALIGN_START);
  gtk_widget_set_valign(GTK_WIDGET(impl.preview), GTK_ALIGN_START);
  impl.apply_bounds();
  gtk_overlay_add_overlay(GTK_OVERLAY(impl.overlay), GTK_WIDGET(impl.preview));
  // Must come before the show_all below, which would otherwise show the preview before a project
  // is chosen. show_preview makes it visible.
  gtk_widget_set_no_show_all(GTK_WIDGET(impl.preview), TRUE);

  gtk_widget_show_all(impl.window);
  const std::string start = std::string(studio_app::kScreensOrigin) + "/index.html";
  // Loading starts last, with the scheme, the message channel and the policy handlers already in
  // place.
  webkit_web_view_load_uri(impl.screens, start.c_str());
  return out;
}

// Destroys the window while impl_ is still alive, since members are released after this body and
// the callbacks point into Impl. The window is null if open failed before making it.
StudioWindow::~StudioWindow() {
  if (impl_ && impl_->window) gtk_widget_destroy(impl_->window);
}

// The text must be valid UTF-8, as g_variant_new_string requires. No callback is passed, so a call
// that fails in the page goes unreported.
void StudioWindow::send_to_page(const std::string& json_text) {
  GVariantBuilder arguments;
  g_variant_builder_init(&arguments, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&arguments, "{sv}", "message", g_variant_new_string(json_text.c_str()));
  call_async(impl_->screens, std::string(studio_app::kPageReceiver), g_variant_builder_end(&arguments), nullptr);
}

void StudioWindow::show_preview(const std::string& slug) {
  if (impl_->bounds_known) impl_->apply_bounds();
  // Set before the load starts, because on_preview_policy compares the new address with this slug
  // and would otherwise judge it by the previous project.
  impl_->shown_slug = slug;
  impl_->preview_done = false;
  const std::string origin = studio_app::preview_origin(slug) + "/";
  webkit_web_view_load_uri(impl_->preview, origin.c_str());
  gtk_widget_show(GTK_WIDGET(impl_->preview));
}

void StudioWindow::hide_preview() { gtk_widget_hide(GTK_WIDGET(impl_->preview)); }

void StudioWindow::print_preview() {
  WebKitPrintOperation* print = webkit_print_operation_new(impl_->preview);
  webkit_print_operation_run_dialog(print, GTK_WINDOW(impl_->window));
  g_object_unref(print);
}

void StudioWindow::place_preview(double x, double y, double w, double h) {
  impl_->bounds_known = true;
  impl_->x = x;
  impl_->y = y;
  impl_->w = w;
  impl_->h = h;
  impl_->apply_bounds();
}

// Loads the project's root address again instead of the current page, so a preview that had moved
// to another page returns to the start. Does nothing before the first show_preview.
void StudioWindow::reload_preview() {
  if (!impl_->shown_slug) return;
  impl_->preview_done = false;
  const std::string origin = studio_app::preview_origin(*impl_->shown_slug) + "/";
  webkit_web_view_load_uri(impl_->preview, origin.c_str());
}

void StudioWindow::present() { gtk_window_present(GTK_WINDOW(impl_->window)); }

void StudioWindow::call_in_screens(const std::string& body, std::function<void(bool, const std::string&)> done) {
  call_async(impl_->screens, body, nullptr, std::move(done));
}

void StudioWindow::call_in_preview(const std::string& body, std::function<void(bool, const std::string&)> done) {
  call_async(impl_->preview, body, nullptr, std::move(done));
}

bool StudioWindow::screens_loaded() const { return impl_->screens_done; }
bool StudioWindow::preview_loaded() const { return impl_->preview_done; }
std::string StudioWindow::preview_uri() const {
  const char* uri = webkit_web_view_get_uri(impl_->preview);
  return uri ? uri : "";
}
// Tells the widget's own visible flag, which stays true even when the window is minimized.
bool StudioWindow::preview_visible() const { return gtk_widget_get_visible(GTK_WIDGET(impl_->preview)); }

void post_to_main(std::function<void()> work) {
  // Safe to call from other threads, as GLib locks the main context. run_posted frees the
  // function, so no destroy notify is given. The priority is above the usual idle one, so the work
  // doesn't wait behind idle tasks.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), nullptr);
}

}  // namespace tq::studio_window
