/*
 * Stores, reads and removes one secret text per service and user pair in the desktop keyring,
 * through libsecret's blocking calls. Each of the three operations opens a service handle of its
 * own, which first asks the bus whether the keyring's name has an owner, and then turns the
 * address into attributes under one shared schema. The bus connection outlives the calls and is
 * guarded by a mutex. GLib errors become results through failure(), which also sorts out whether a
 * keyring is there, while a keyring that is present but locked is reported as a refusal.
 */
#include "secret_service/secret_service.h"

#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>

#include <cstring>
#include <mutex>

namespace tq::secret_service {

namespace {

// Built once, on the first call, and kept for the life of the process, so the pointer stays valid.
// The struct starts zeroed, and the first attribute slot without a name ends the list for
// libsecret.
const SecretSchema* credential_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};
    s.name = "app.tavelquorn.Credential";
    // With no flags set the schema's name takes part in matching, so changing it or an attribute
    // name leaves credentials already stored unfound.
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    s.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// Nobody on the bus owns the Secret Service or can be started for it, or
// the bus itself went away.
bool no_service(const GError* error) {
  if (error->domain == G_IO_ERROR) return error->code == G_IO_ERROR_CLOSED;
  if (error->domain != G_DBUS_ERROR) return false;
  // The spawn codes mean the bus tried to start the service and could not, which leaves the caller
  // as much without a keyring as an unowned name does.
  switch (error->code) {
    case G_DBUS_ERROR_SERVICE_UNKNOWN:
    case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
    case G_DBUS_ERROR_DISCONNECTED:
    case G_DBUS_ERROR_NO_SERVER:
    case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
    case G_DBUS_ERROR_SPAWN_FORK_FAILED:
    case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
    case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
    case G_DBUS_ERROR_SPAWN_FAILED:
    case G_DBUS_ERROR_SPAWN_SETUP_FAILED:
    case G_DBUS_ERROR_SPAWN_CONFIG_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
    case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
    case G_DBUS_ERROR_SPAWN_PERMISSIONS_INVALID:
    case G_DBUS_ERROR_SPAWN_FILE_INVALID:
    case G_DBUS_ERROR_SPAWN_NO_MEMORY:
      return true;
    default:
      return false;
  }
}

// Takes the GError.
SecretServiceError failure(GError* error, bool unavailable) {
  SecretServiceError out;
  out.unavailable = unavailable || no_service(error);
  // The text is copied out before the error that owns it is freed.
  out.message = std::string("the desktop keyring (Secret Service): ") + (error ? error->message : "unknown failure");
  g_clear_error(&error);
  return out;
}

// Leaves `unavailable` false, so callers do not take the refusal for a computer without a keyring.
// "is locked" becomes "the desktop keyring is locked".
SecretServiceError refusal(std::string text) { return SecretServiceError{false, "the desktop keyring " + std::move(text)}; }

// Whether this session names a bus: GLib would otherwise start one through
// X11 autolaunch, which no program of ours should leave running.
bool session_bus_named() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  // With /run/user/1000 as the runtime folder this checks /run/user/1000/bus, and a plain file or
  // folder of that name does not count.
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// The session bus connection every handle shares. GLib's shared connection
// ends the process when the bus closes unless told otherwise, so one
// reference is held here with that switched off, and replaced once closed.
// The Secret Service counts as there only while a program owns its name:
// one that the bus could start for it is not started from here.
Status<SecretServiceError> find_running_service() {
  static std::mutex lock;
  static GDBusConnection* held = nullptr;
  GDBusConnection* bus = nullptr;
  {
    // The lock covers the choice of connection only; the question to the bus is asked outside it,
    // so a slow answer does not hold up other threads.
    std::lock_guard guard(lock);
    if (held && g_dbus_connection_is_closed(held)) {
      // GLib hands out the same shared connection while it lives, so the closed one is let go
      // before another is asked for.
      g_object_unref(held);
      held = nullptr;
    }
    if (!held) {
      if (!session_bus_named()) {
        return make_err(SecretServiceError{true, "no session bus to find a desktop keyring (Secret Service) on"});
      }
      GError* error = nullptr;
      held = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      if (!held) return make_err(failure(error, /*unavailable=*/true));
      g_dbus_connection_set_exit_on_close(held, FALSE);
    }
    // This call's own reference keeps the connection alive if another thread meanwhile finds it
    // closed and drops `held`.
    bus = G_DBUS_CONNECTION(g_object_ref(held));
  }
  GError* error = nullptr;
  // The bus answers this itself, without starting the service. The floating argument tuple is
  // taken over by the call, so only the reply needs releasing.
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"),
                                                G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  g_object_unref(bus);
  if (!reply) return make_err(failure(error, /*unavailable=*/true));
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  if (!owned) return make_err(SecretServiceError{true, "no desktop keyring (Secret Service) runs on the session bus"});
  return {};
}

// One call's handle on the service, dropped with it.
class ServiceHandle {
 public:
  ServiceHandle() = default;
  ServiceHandle(const ServiceHandle&) = delete;
  ServiceHandle& operator=(const ServiceHandle&) = delete;
  ~ServiceHandle() {
    if (service_) g_object_unref(service_);
  }
  Status<SecretServiceError> open() {
    // Comes before the open, which could otherwise make the bus start a service that is not
    // running.
    TQ_TRY(find_running_service());
    GError* error = nullptr;
    service_ = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, nullptr, &error);
    // The service can vanish after the check above, so here the error's own code decides whether
    // it counts as unavailable.
    if (!service_) return make_err(failure(error, false));
    return {};
  }
  SecretService* get() const { return service_; }

 private:
  SecretService* service_ = nullptr;
};

class Attributes {
 public:
  explicit Attributes(CredentialAddress address)
      : service_(address.service), user_(address.user),
        table_(secret_attributes_build(credential_schema(), "service", service_.c_str(), "user", user_.c_str(),
                                       nullptr)) {}
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  ~Attributes() {
    if (table_) g_hash_table_unref(table_);
  }
  GHashTable* get() const { return table_; }

 private:
  // Both strings are declared before the table because it is built from their c_str(); the address
  // holds views, which need not end in a NUL.
  std::string service_;
  std::string user_;
  GHashTable* table_;
};

struct ItemList {
  GList* items = nullptr;
  ~ItemList() { g_list_free_full(items, g_object_unref); }
};

}  // namespace

Result<bool, SecretServiceError> read_secret(CredentialAddress address,
                                             const std::function<std::span<uint8_t>(size_t size)>& buffer_for) {
  ServiceHandle handle;
  TQ_TRY(handle.open());
  Attributes attributes(address);
  GError* error = nullptr;
  ItemList found;
  // Asks for all matches, so that a locked item cannot hide an unlocked one, and leaves out the
  // unlock flag, so that no prompt appears. Without the load flag the items would come back
  // without their secrets.
  found.items = secret_service_search_sync(handle.get(), credential_schema(), attributes.get(),
                                           static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
                                           nullptr, &error);
  if (error) return make_err(failure(error, false));
  if (!found.items) return false;
  for (GList* at = found.items; at; at = at->next) {
    SecretItem* item = SECRET_ITEM(at->data);
    if (secret_item_get_locked(item)) continue;
    SecretValue* value = secret_item_get_secret(item);
    if (!value) continue;
    gsize length = 0;
    const gchar* text = secret_value_get(value, &length);
    // Called once, for the item chosen, even when the secret is empty. The span must hold at least
    // `length` bytes, since its size is not checked before the copy.
    const std::span<uint8_t> into = buffer_for(length);
    if (length != 0) std::memcpy(into.data(), text, length);
    secret_value_unref(value);
    return true;
  }
  // Matches exist but none yielded a secret, which callers must be able to tell from the false of
  // a missing credential.
  return make_err(refusal("is locked"));
}

Status<SecretServiceError> write_secret(CredentialAddress address, std::string_view label,
                                        std::span<const uint8_t> secret_text) {
  ServiceHandle handle;
  TQ_TRY(handle.open());
  GError* error = nullptr;
  SecretCollection* collection =
      secret_collection_for_alias_sync(handle.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  if (error) return make_err(failure(error, false));
  if (!collection) return make_err(refusal("has no default keyring to keep secrets in"));
  // Checked before the item is created, since creating one in a locked keyring could bring up a
  // prompt.
  if (secret_collection_get_locked(collection)) {
    g_object_unref(collection);
    return make_err(refusal("is locked"));
  }
  Attributes attributes(address);
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret_text.data()),
                                        static_cast<gssize>(secret_text.size()), "text/plain");
  const std::string label_text(label);
  // The replace flag overwrites an item with the same attributes, so a second write to an address
  // does not add a duplicate.
  SecretItem* item = secret_item_create_sync(collection, credential_schema(), attributes.get(), label_text.c_str(),
                                             value, SECRET_ITEM_CREATE_REPLACE, nullptr, &error);
  // Released before the result is looked at, so that the failure path frees them too.
  secret_value_unref(value);
  g_object_unref(collection);
  if (!item) return make_err(failure(error, false));
  g_object_unref(item);
  return {};
}

Status<SecretServiceError> delete_secret(CredentialAddress address) {
  ServiceHandle handle;
  TQ_TRY(handle.open());
  // Built just as in write_secret, so an address matches here what was stored under it there.
  Attributes attributes(address);
  GError* error = nullptr;
  // False with no error when nothing matched, which is success here.
  (void)secret_service_clear_sync(handle.get(), credential_schema(), attributes.get(), nullptr, &error);
  if (error) return make_err(failure(error, false));
  return {};
}

}  // namespace tq::secret_service
