// The test's hold on the desktop keyring of its session bus (with_keyring.sh
// started it unlocked): whether it runs, stopping it, starting it again
// unlocked from the password the script gives, and locking its default
// keyring, all through the bus itself and the real gnome-keyring-daemon.
// Each waits for the bus to report the change, with a generous deadline.
#pragma once

#include <gio/gio.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

namespace tq::keyring_test {

inline GVariant* bus_call(const char* destination, const char* path, const char* interface, const char* method,
                          GVariant* args, const char* reply_type) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return nullptr;
  }
  GVariant* reply = g_dbus_connection_call_sync(bus, destination, path, interface, method, args,
                                                G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                                                &error);
  g_clear_error(&error);
  g_object_unref(bus);
  return reply;
}

inline bool keyring_runs() {
  GVariant* reply = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                             g_variant_new("(s)", "org.freedesktop.secrets"), "(b)");
  if (!reply) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

inline bool wait_for_keyring(bool running) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (keyring_runs() != running) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

inline bool stop_keyring() {
  GVariant* reply = bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                             "GetConnectionUnixProcessID", g_variant_new("(s)", "org.freedesktop.secrets"), "(u)");
  if (!reply) return false;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  if (pid == 0 || ::kill(static_cast<pid_t>(pid), SIGTERM) != 0) return false;
  return wait_for_keyring(false);
}

// Starts the keyring again (replacing a running one), unlocked.
inline bool start_keyring() {
  const int code = std::system(
      "printf %s \"$TQ_KEYRING_PASSWORD\" | gnome-keyring-daemon --replace --unlock --components=secrets >/dev/null");
  return code == 0 && wait_for_keyring(true);
}

inline bool lock_default_keyring() {
  GVariant* alias = bus_call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                             "ReadAlias", g_variant_new("(s)", "default"), "(o)");
  if (!alias) return false;
  const gchar* path = nullptr;
  g_variant_get(alias, "(&o)", &path);
  const gchar* paths[] = {path, nullptr};
  GVariant* locked = bus_call("org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
                              "Lock", g_variant_new("(^ao)", paths), "(aoo)");
  g_variant_unref(alias);
  if (!locked) return false;
  g_variant_unref(locked);
  return true;
}

}  // namespace tq::keyring_test
