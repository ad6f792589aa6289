#include "desktop/dialogs.h"

#include <gtk/gtk.h>

#include "desktop/event_loop.h"

namespace tq::desktop {
namespace {

GtkWidget* message_dialog(DialogKind kind, const std::string& title, const std::string& text) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL,
                                             kind == DialogKind::kWarning ? GTK_MESSAGE_WARNING : GTK_MESSAGE_INFO,
                                             GTK_BUTTONS_NONE, "%s", title.c_str());
  // The text as text: markup in outside texts is never interpreted.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  return dialog;
}

int run(GtkWidget* dialog) {
  ModalScope modal;
  gtk_widget_show_all(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
  return gtk_dialog_run(GTK_DIALOG(dialog));
}

std::optional<std::filesystem::path> choose(GtkFileChooserAction action, const std::string& title,
                                            GtkFileFilter* filter) {
  GtkFileChooserNative* chooser =
      gtk_file_chooser_native_new(title.c_str(), nullptr, action, "_Choose", "_Cancel");
  if (filter) gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(chooser), filter);
  std::optional<std::filesystem::path> chosen;
  {
    ModalScope modal;
    if (gtk_native_dialog_run(GTK_NATIVE_DIALOG(chooser)) == GTK_RESPONSE_ACCEPT) {
      if (char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(chooser))) {
        chosen = std::filesystem::path(file);
        g_free(file);
      }
    }
  }
  g_object_unref(chooser);
  return chosen;
}

}  // namespace

void show_message(DialogKind kind, const std::string& title, const std::string& text) {
  GtkWidget* dialog = message_dialog(kind, title, text);
  gtk_dialog_add_button(GTK_DIALOG(dialog), "OK", GTK_RESPONSE_OK);
  (void)run(dialog);
  gtk_widget_destroy(dialog);
}

std::string ask_question(DialogKind kind, const std::string& title, const std::string& text,
                         const std::vector<std::string>& buttons) {
  GtkWidget* dialog = message_dialog(kind, title, text);
  for (size_t i = 0; i < buttons.size(); ++i) {
    GtkWidget* button = gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), static_cast<int>(i) + 1);
    gtk_button_set_use_underline(GTK_BUTTON(button), FALSE);
  }
  if (!buttons.empty()) gtk_dialog_set_default_response(GTK_DIALOG(dialog), 1);
  const int answer = run(dialog);
  gtk_widget_destroy(dialog);
  if (answer < 1 || answer > static_cast<int>(buttons.size())) return {};
  return buttons[static_cast<size_t>(answer - 1)];
}

std::optional<std::filesystem::path> choose_folder(const std::string& title) {
  return choose(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, nullptr);
}

std::optional<std::filesystem::path> choose_file(const std::string& title, const std::string& filter_name,
                                                 const std::vector<std::string>& extensions) {
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, filter_name.c_str());
  for (const std::string& extension : extensions) gtk_file_filter_add_pattern(filter, ("*." + extension).c_str());
  return choose(GTK_FILE_CHOOSER_ACTION_OPEN, title, filter);
}

Status<std::string> set_clipboard_text(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return make_err(std::string("no clipboard on this display"));
  gtk_clipboard_set_text(clipboard, text.c_str(), static_cast<gint>(text.size()));
  gtk_clipboard_set_can_store(clipboard, nullptr, 0);
  gtk_clipboard_store(clipboard);
  return {};
}

}  // namespace tq::desktop
