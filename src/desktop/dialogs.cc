/*
 * Puts up GTK message boxes and native file pickers without waiting, and delivers their answers
 * from the "response" signal. Boxes go through `message_dialog` and `open`, pickers through
 * `choose`; both paths keep a heap copy of the caller's function with the signal handler. Two sets
 * hold what is on the screen, so that dialogs can be closed from outside. The sets have no lock,
 * and a dialog leaves its set before it is destroyed or its function runs.
 */
#include "desktop/dialogs.h"

#include <gtk/gtk.h>

#include <set>

namespace tq::desktop {
namespace {

// The boxes and pickers on the screen, for `close_open_dialogs`.
std::set<GtkWidget*>& open_boxes() {
  static std::set<GtkWidget*> boxes;
  return boxes;
}
std::set<GtkNativeDialog*>& open_pickers() {
  static std::set<GtkNativeDialog*> pickers;
  return pickers;
}

GtkWidget* message_dialog(DialogKind kind, const std::string& title, const std::string& text) {
  // The title is passed through "%s" because this argument is a printf format: a percent sign in
  // the title would be taken as a conversion.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0),
                                             kind == DialogKind::kWarning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_NONE, "%s", title.c_str());
  // The text as text: markup in outside texts is never interpreted.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  // The box has no parent window to stay in front of, so it asks to be kept above the others
  // itself.
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

// Nothing the box would answer runs once it is taken away unanswered.
void forget_answer(gpointer object) {
  g_signal_handlers_disconnect_matched(object, G_SIGNAL_MATCH_ID, g_signal_lookup("response", G_OBJECT_TYPE(object)), 0,
                                       nullptr, nullptr, nullptr);
}

// Shows the box; its first response takes it off the screen and then
// hands the response to `answered`.
void open(GtkWidget* dialog, std::function<void(int)> answered) {
  using Answer = std::function<void(int)>;
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* box, gint response, gpointer data) {
        // Moved into a local, so that the call below does not depend on the handler's data, which
        // goes with the box.
        Answer answer = std::move(*static_cast<Answer*>(data));
        // Out of the set before the answer runs: the answer may itself open or close dialogs and
        // must not meet a destroyed box there.
        open_boxes().erase(GTK_WIDGET(box));
        gtk_widget_destroy(GTK_WIDGET(box));
        if (answer) answer(response);
      }),
      new Answer(std::move(answered)), +[](gpointer data, GClosure*) { delete static_cast<Answer*>(data); },
      GConnectFlags(0));
  open_boxes().insert(dialog);
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

// A native chooser is no widget that GTK keeps by itself: it lives by the reference its creation
// returns, which is held for as long as the picker is in `open_pickers`.
void choose(GtkFileChooserAction action, const std::string& title, GtkFileFilter* filter, PathChosen chosen) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), nullptr, action, "_Choose", "_Cancel");
  if (filter) gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  g_signal_connect_data(
      chooser, "response",
      G_CALLBACK(+[](GtkNativeDialog* picker, gint response, gpointer data) {
        PathChosen done = std::move(*static_cast<PathChosen*>(data));
        std::optional<std::filesystem::path> path;
        // A cancel, or an accepted choice without a local file name, leaves the path empty.
        if (response == GTK_RESPONSE_ACCEPT) {
          if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(picker))) {
            path = std::filesystem::path(file);
            g_free(file);
          }
        }
        // Whoever takes the picker out of the set drops its reference; testing the erase keeps
        // that from happening twice.
        if (open_pickers().erase(picker)) g_object_unref(picker);
        if (done) done(path);
      }),
      new PathChosen(std::move(chosen)), +[](gpointer data, GClosure*) { delete static_cast<PathChosen*>(data); },
      GConnectFlags(0));
  open_pickers().insert(GTK_NATIVE_DIALOG(chooser));
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

}  // namespace

void show_message(DialogKind kind, const std::string& title, const std::string& text,
                  std::function<void()> closed) {
  GtkWidget* dialog = message_dialog(kind, title, text);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
  // Whichever way the box goes, by OK or by closing, counts as closed, so the response is not
  // looked at.
  open(dialog, [closed = std::move(closed)](int) {
    if (closed) closed();
  });
}

void ask_question(DialogKind kind, const std::string& title, const std::string& text,
                  const std::vector<std::string>& buttons, std::function<void(const std::string&)> answered) {
  GtkWidget* dialog = message_dialog(kind, title, text);
  for (size_t i = 0; i < buttons.size(); ++i) {
    // The response is the index plus one: with "Keep" and "Replace" they are 1 and 2, and a 2 is
    // turned back into buttons[1]. GTK's own responses are negative and cannot clash.
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<int>(i) + 1);
    // Otherwise an underscore in a label would be taken as a mnemonic mark and not shown.
    gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
  }
  // Response 1 is the first button, so Enter chooses it.
  if (!buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 1);
  // The labels are captured by value, since this function has returned long before the answer
  // comes.
  open(dialog, [buttons, answered = std::move(answered)](int response) {
    if (!answered) return;
    // Closing the box gives GTK_RESPONSE_DELETE_EVENT, which is -4 and so outside the range, and
    // answers with the empty string.
    const bool chosen = response >= 1 && response <= static_cast<int>(buttons.size());
    answered(chosen ? buttons[static_cast<size_t>(response - 1)] : std::string());
  });
}

void choose_folder(const std::string& title, PathChosen chosen) {
  choose(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, nullptr, std::move(chosen));
}

void choose_file(const std::string& title, const std::string& filter_name, const std::vector<std::string>& extensions,
                 PathChosen chosen) {
  // A new filter's reference is floating and the chooser takes it over, so it is not released
  // here.
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, filter_name.c_str());
  // Extensions come without their dot: "png" becomes "*.png". With an empty list the filter has no
  // rule and matches no file.
  for (const std::string& extension : extensions) gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
  choose(GTK_FILE_CHOOSER_ACTION_OPEN, title, filter, std::move(chosen));
}

void close_boxes_titled(const std::string& title) {
  // Picked first: each response takes its box out of the set.
  std::vector<GtkWidget*> titled;
  for (GtkWidget* box : open_boxes()) {
    if (g_strcmp0(gtk_window_get_title(GTK_WINDOW(box)), title.c_str()) == 0) titled.push_back(box);
  }
  // Goes through the ordinary response handler, which removes and destroys the box and then calls
  // its function.
  for (GtkWidget* box : titled) gtk_dialog_response(GTK_DIALOG(box), GTK_RESPONSE_DELETE_EVENT);
}

void close_open_dialogs() {
  // Taken out of the sets first, so they are not walked while they change.
  std::set<GtkWidget*> boxes = std::move(open_boxes());
  // A moved-from set is valid but not promised to be empty, so it is cleared explicitly.
  open_boxes().clear();
  for (GtkWidget* box : boxes) {
    forget_answer(box);
    gtk_widget_destroy(box);
  }
  std::set<GtkNativeDialog*> pickers = std::move(open_pickers());
  open_pickers().clear();
  for (GtkNativeDialog* picker : pickers) {
    forget_answer(picker);
    gtk_native_dialog_destroy(picker);
    // Destroying a native dialog does not release the reference from its creation.
    g_object_unref(picker);
  }
}

Status<std::string> set_clipboard_text(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return make_err(std::string("no clipboard on this display"));
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  // Null with a count of 0 allows storing every format offered; the store call then asks a
  // clipboard manager to keep the text. It reports no outcome, so success here means only that the
  // text was set.
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  gtk_clipboard_store(clipboard);
  return {};
}

}  // namespace tq::desktop
