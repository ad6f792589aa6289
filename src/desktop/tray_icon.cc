#include "desktop/tray_icon.h"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/stat.h>

#include <map>

namespace tq::desktop {

struct TrayIcon::Impl {
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  Clicked clicked;
  std::map<std::string, GtkWidget*> items;  // by id, for activate()

  static void on_activate(GtkMenuItem* item, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "tq-id"));
    const gsize* length = static_cast<const gsize*>(g_object_get_data(G_OBJECT(item), "tq-id-length"));
    if (!id || !length) return;
    // A check item toggles itself on a click; its mark comes from the next
    // rebuild, which reads the truth from disk.
    impl->clicked(std::string(id, *length));
  }

  GtkWidget* build(const std::vector<MenuEntry>& entries) {
    GtkWidget* menu = gtk_menu_new();
    for (const MenuEntry& entry : entries) {
      GtkWidget* item = nullptr;
      switch (entry.kind) {
        case MenuEntry::Kind::kSeparator:
          item = gtk_separator_menu_item_new();
          break;
        case MenuEntry::Kind::kCheck:
          item = gtk_check_menu_item_new_with_label(entry.label.c_str());
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
          break;
        case MenuEntry::Kind::kSubmenu:
          item = gtk_menu_item_new_with_label(entry.label.c_str());
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build(entry.children));
          break;
        case MenuEntry::Kind::kAction:
          item = gtk_menu_item_new_with_label(entry.label.c_str());
          break;
      }
      if (GtkWidget* label = gtk_bin_get_child(GTK_BIN(item)); label && GTK_IS_LABEL(label)) {
        gtk_label_set_use_underline(GTK_LABEL(label), FALSE);
      }
      gtk_widget_set_sensitive(item, entry.enabled);
      if (!entry.id.empty() && entry.kind != MenuEntry::Kind::kSubmenu) {
        // Ids may hold NUL (a client key), so the length travels along.
        char* id = static_cast<char*>(g_malloc(entry.id.size() + 1));
        memcpy(id, entry.id.data(), entry.id.size());
        id[entry.id.size()] = '\0';
        g_object_set_data_full(G_OBJECT(item), "tq-id", id, g_free);
        auto* length = static_cast<gsize*>(g_malloc(sizeof(gsize)));
        *length = entry.id.size();
        g_object_set_data_full(G_OBJECT(item), "tq-id-length", length, g_free);
        g_signal_connect(item, "activate", G_CALLBACK(on_activate), this);
        items[entry.id] = item;
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    return menu;
  }
};

namespace {

// Where no status-notifier host listens, the indicator falls back to a GTK
// status icon, and on its first update looks the image folder up in the
// default icon theme's search path with a loop that, when the folder is not
// there yet, reads past the end of the path list until it meets a non-null
// word: on a heap whose spare memory is zeroed (AddressSanitizer's) it runs
// off the mapped memory. With the folder on the path already, the loop finds
// it within the list.
void add_to_icon_search_path(const std::filesystem::path& folder) {
  GtkIconTheme* theme = gtk_icon_theme_get_default();
  if (!theme) return;
  gchar** path = nullptr;
  gint count = 0;
  gtk_icon_theme_get_search_path(theme, &path, &count);
  bool present = false;
  for (gint i = 0; i < count && !present; ++i) present = g_strcmp0(path[i], folder.c_str()) == 0;
  g_strfreev(path);
  if (!present) gtk_icon_theme_append_search_path(theme, folder.c_str());
}

Status<std::string> write_png(const IconImage& image, const std::filesystem::path& file) {
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, image.width,
                                               image.height, image.width * 4, nullptr, nullptr);
  if (!pixbuf) return make_err(std::string("the icon image could not be made"));
  GError* error = nullptr;
  const std::string temporary = file.string() + ".tmp";
  const gboolean saved = gdk_pixbuf_save(pixbuf, temporary.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string message = error ? error->message : "the icon image could not be saved";
    if (error) g_error_free(error);
    return make_err(message);
  }
  std::error_code ec;
  std::filesystem::rename(temporary, file, ec);
  if (ec) return make_err(ec.message());
  return {};
}

}  // namespace

Result<std::unique_ptr<TrayIcon>, std::string> TrayIcon::create(const std::string& id, const IconImage& image,
                                                                 const std::filesystem::path& image_folder,
                                                                 Clicked clicked) {
  std::error_code ec;
  std::filesystem::create_directories(image_folder, ec);
  if (ec) return make_err("couldn't create " + image_folder.string() + ": " + ec.message());
  ::chmod(image_folder.c_str(), 0700);
  const std::string icon_name = id + "-icon";
  if (auto written = write_png(image, image_folder / (icon_name + ".png")); !written.ok()) {
    return make_err(written.error());
  }
  std::unique_ptr<TrayIcon> icon(new TrayIcon());
  icon->impl_ = std::make_unique<Impl>();
  icon->impl_->clicked = std::move(clicked);
  icon->impl_->indicator = app_indicator_new(id.c_str(), icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!icon->impl_->indicator) return make_err(std::string("the indicator could not be created"));
  add_to_icon_search_path(image_folder);
  app_indicator_set_icon_theme_path(icon->impl_->indicator, image_folder.c_str());
  app_indicator_set_icon_full(icon->impl_->indicator, icon_name.c_str(), "TavelQuorn");
  app_indicator_set_status(icon->impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return icon;
}

TrayIcon::~TrayIcon() {
  if (!impl_) return;
  if (impl_->indicator) g_object_unref(impl_->indicator);
}

void TrayIcon::set_menu(const std::vector<MenuEntry>& entries) {
  impl_->items.clear();
  GtkWidget* menu = impl_->build(entries);
  app_indicator_set_menu(impl_->indicator, GTK_MENU(menu));
  impl_->menu = menu;
}

void TrayIcon::set_tooltip(const std::string& tooltip) {
  app_indicator_set_title(impl_->indicator, tooltip.c_str());
}

bool TrayIcon::activate(const std::string& id) {
  const auto it = impl_->items.find(id);
  if (it == impl_->items.end() || !gtk_widget_is_sensitive(it->second)) return false;
  gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
  return true;
}

}  // namespace tq::desktop
