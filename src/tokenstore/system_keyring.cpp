// The desktop keychain through libsecret (Secret Service over the session
// D-Bus). Nothing here runs until the first get, set or remove: libsecret and
// the GLib stack under it are loaded with dlopen on first use, and connect to
// the bus on their first call, so commands that never touch the store pay
// neither for loading a dozen libraries nor for the connection.
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/shared_library.h"
#include "tokenstore/keyring.h"

namespace corv::tokenstore {

namespace {

#define CORV_SECRET_FUNCTIONS(X)        \
  X(secret_value_unref)                 \
  X(secret_value_new)                   \
  X(secret_value_get)                   \
  X(secret_service_search_sync)         \
  X(secret_service_get_sync)            \
  X(secret_password_store_binary_sync)  \
  X(secret_password_lookup_binary_sync) \
  X(secret_password_clear_sync)         \
  X(secret_item_get_locked)             \
  X(secret_collection_get_locked)       \
  X(secret_collection_for_alias_sync)   \
  X(secret_attributes_build)            \
  X(g_object_unref)                     \
  X(g_list_free_full)                   \
  X(g_hash_table_unref)                 \
  X(g_error_free)

struct SecretApi {
#define CORV_SECRET_FIELD(name) decltype(&::name) name = nullptr;
  CORV_SECRET_FUNCTIONS(CORV_SECRET_FIELD)
#undef CORV_SECRET_FIELD
};

// The library, loaded once; GLib's symbols are found through its
// dependencies.
base::Result<const SecretApi*> secretApi() {
  static std::once_flag once;
  static SecretApi api;
  static std::optional<base::Error> failure;
  std::call_once(once, [] {
    auto lib = base::SharedLibrary::open(CORV_SECRET_SONAME, "keychain");
    if (!lib) {
      failure = lib.error();
      return;
    }
#define CORV_SECRET_LOAD(name)                     \
  if (auto st = lib->bind(#name, api.name); !st) { \
    failure = st.error();                          \
    return;                                        \
  }
    CORV_SECRET_FUNCTIONS(CORV_SECRET_LOAD)
#undef CORV_SECRET_LOAD
  });
  if (failure) return std::unexpected(*failure);
  return &api;
}

// GLib finds the session bus through DBUS_SESSION_BUS_ADDRESS, then the
// socket $XDG_RUNTIME_DIR/bus, then by autolaunching one on an X display.
// With none of them the keychain cannot answer; saying so without loading
// libsecret and GLib spares a dozen libraries on every command of a
// headless machine.
base::Status sessionBusReachable() {
  const auto set = [](const char* name) {
    const char* v = ::getenv(name);
    return v != nullptr && *v != '\0';
  };
  if (set("DBUS_SESSION_BUS_ADDRESS") || set("DISPLAY")) return {};
  if (const char* runtime = ::getenv("XDG_RUNTIME_DIR"); runtime != nullptr && *runtime != '\0') {
    const std::string socket = std::string(runtime) + "/bus";
    struct stat st {};
    if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return {};
  }
  return base::fail(
      "no D-Bus session bus: DBUS_SESSION_BUS_ADDRESS is not set and $XDG_RUNTIME_DIR/bus does not "
      "exist");
}

// The library, once the session bus is known to be there.
base::Result<const SecretApi*> usableApi() {
  if (auto st = sessionBusReachable(); !st) return base::fail(st.error());
  return secretApi();
}

// Generic attributes, so that `secret-tool lookup service corvane username
// agent-key` finds the entries, and entries written by other clients with
// the same two attributes are found too.
const SecretSchema kSchema = {"org.freedesktop.Secret.Generic",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

struct GErrorFree {
  const SecretApi* api;
  void operator()(GError* e) const { api->g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, GErrorFree>;

struct GObjectUnref {
  const SecretApi* api;
  void operator()(gpointer o) const { api->g_object_unref(o); }
};
template <typename T>
using ObjectPtr = std::unique_ptr<T, GObjectUnref>;

// The library's own error, passed through with its text.
base::Error fromGError(const GError* e) {
  return base::Error(e != nullptr && e->message != nullptr ? e->message : "keychain error");
}

// libsecret answers a lookup in a locked collection exactly as it answers a
// lookup of a missing entry. Asks the service, without prompting, whether a
// matching entry exists but is locked, or — when nothing matches — whether
// the default collection is locked, where an entry would not show either.
// entryOnly limits the question to a matching entry.
base::Status lockedCheck(const SecretApi& api, const std::string& service, const std::string& user,
                         bool entryOnly) {
  GError* raw = nullptr;
  ObjectPtr<SecretService> svc(api.secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw),
                               GObjectUnref{&api});
  ErrorPtr err(raw, GErrorFree{&api});
  if (!svc) return base::fail(fromGError(err.get()));

  GHashTable* attrs = api.secret_attributes_build(&kSchema, "service", service.c_str(), "username",
                                                  user.c_str(), nullptr);
  raw = nullptr;
  GList* items =
      api.secret_service_search_sync(svc.get(), &kSchema, attrs, SECRET_SEARCH_ALL, nullptr, &raw);
  api.g_hash_table_unref(attrs);
  err.reset(raw);
  if (err) return base::fail(fromGError(err.get()));
  const bool found = items != nullptr;
  bool locked = false;
  for (GList* l = items; l != nullptr; l = l->next) {
    if (api.secret_item_get_locked(static_cast<SecretItem*>(l->data))) locked = true;
  }
  api.g_list_free_full(items, api.g_object_unref);
  if (locked) return base::fail(kKeychainLocked);
  if (found || entryOnly) return {};

  raw = nullptr;
  ObjectPtr<SecretCollection> coll(
      api.secret_collection_for_alias_sync(svc.get(), SECRET_COLLECTION_DEFAULT,
                                           SECRET_COLLECTION_NONE, nullptr, &raw),
      GObjectUnref{&api});
  err.reset(raw);
  if (err) return base::fail(fromGError(err.get()));
  if (coll && api.secret_collection_get_locked(coll.get())) return base::fail(kKeychainLocked);
  return {};
}

class SecretServiceKeyring final : public Keyring {
 public:
  base::Result<base::SecretString> get(std::string_view service, std::string_view user) override {
    auto loaded = usableApi();
    if (!loaded) return base::fail(loaded.error());
    const SecretApi& api = **loaded;
    const std::string s(service), u(user);
    GError* raw = nullptr;
    SecretValue* value = api.secret_password_lookup_binary_sync(
        &kSchema, nullptr, &raw, "service", s.c_str(), "username", u.c_str(), nullptr);
    ErrorPtr err(raw, GErrorFree{&api});
    if (err) return base::fail(fromGError(err.get()));
    if (value == nullptr) {
      if (auto st = lockedCheck(api, s, u, false); !st) return base::fail(st.error());
      return base::fail(kKeychainEntryNotFound);
    }
    gsize n = 0;
    const gchar* data = api.secret_value_get(value, &n);
    base::SecretString out(reinterpret_cast<const std::uint8_t*>(data), n);
    api.secret_value_unref(value);  // libsecret keeps the value in wiped, non-pageable memory
    return out;
  }

  base::Status set(std::string_view service, std::string_view user,
                   const base::SecretString& value) override {
    auto loaded = usableApi();
    if (!loaded) return base::fail(loaded.error());
    const SecretApi& api = **loaded;
    const std::string s(service), u(user);
    const std::string label = "corvane " + u;
    SecretValue* v = api.secret_value_new(reinterpret_cast<const gchar*>(value.data()),
                                          static_cast<gssize>(value.size()), "text/plain");
    GError* raw = nullptr;
    const gboolean ok = api.secret_password_store_binary_sync(
        &kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), v, nullptr, &raw, "service", s.c_str(),
        "username", u.c_str(), nullptr);
    api.secret_value_unref(v);
    ErrorPtr err(raw, GErrorFree{&api});
    if (err) return base::fail(fromGError(err.get()));
    if (!ok) return base::fail("the keychain did not store the entry");
    return {};
  }

  base::Status remove(std::string_view service, std::string_view user) override {
    auto loaded = usableApi();
    if (!loaded) return base::fail(loaded.error());
    const SecretApi& api = **loaded;
    const std::string s(service), u(user);
    GError* raw = nullptr;
    const gboolean removed = api.secret_password_clear_sync(
        &kSchema, nullptr, &raw, "service", s.c_str(), "username", u.c_str(), nullptr);
    ErrorPtr err(raw, GErrorFree{&api});
    if (err) return base::fail(fromGError(err.get()));
    if (removed) return {};
    // Nothing was removed: absent, or present but locked.
    if (auto st = lockedCheck(api, s, u, true); !st) return base::fail(st.error());
    return base::fail(kKeychainEntryNotFound);
  }
};

}  // namespace

std::shared_ptr<Keyring> systemKeyring() {
  return std::make_shared<SecretServiceKeyring>();
}

}  // namespace corv::tokenstore
