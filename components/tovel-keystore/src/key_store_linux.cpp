// The key store on the freedesktop Secret Service (gnome-keyring, KeePassXC
// and others) through libsecret.
#include <libsecret/secret.h>

#include <algorithm>
#include <mutex>

#include "tovel/keystore/key_store.h"

namespace tovel {

namespace {

// Owns the GError that one GLib call writes through &e.err. GLib expects the pointer to be null
// before the call, so every operation here declares a fresh instance instead of reusing one.
// text() returns a copy, so a KeyStoreError built from it outlives the freed error.
struct GErrorText {
  GError* err = nullptr;
  ~GErrorText() {
    if (err) g_error_free(err);
  }
  std::string text() const { return err && err->message ? err->message : "unknown error"; }
};

// Each public method takes mu_ first and then makes sure open() succeeds before it touches any
// item. The private helpers take no lock: std::mutex is not recursive, so locking again inside
// clear() or list_locked() would deadlock.
class SecretServiceKeyStore final : public KeyStore {
 public:
  explicit SecretServiceKeyStore(std::string schema_name) : schema_name_(std::move(schema_name)) {
    // With SECRET_SCHEMA_NONE the schema name takes part in matching, so items stored under
    // another schema name are not found. The attribute names must stay the same as those in
    // attributes(), and the final nullptr ends the variable argument list.
    schema_ = secret_schema_new(schema_name_.c_str(), SECRET_SCHEMA_NONE, "service", SECRET_SCHEMA_ATTRIBUTE_STRING,
                                "account", SECRET_SCHEMA_ATTRIBUTE_STRING, nullptr);
  }
  ~SecretServiceKeyStore() override { secret_schema_unref(schema_); }

  std::expected<void, KeyStoreError> write(std::string_view s, std::string_view a, std::string_view v) override {
    std::lock_guard l(mu_);
    if (auto o = open(); !o) return std::unexpected(o.error());
    // The C API needs terminated strings, which a string_view does not promise, hence the copies.
    std::string service(s), account(a), value(v);
    std::string label = service + " " + account;
    GErrorText e;
    GHashTable* attrs = attributes(service, account);
    // The label is only what a key manager shows to the user; lookups go by the attributes.
    // Storing again under the same service and account updates the existing item.
    gboolean ok = secret_password_storev_sync(schema_, attrs, SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                              nullptr, &e.err);
    g_hash_table_unref(attrs);
    if (!ok) return std::unexpected(KeyStoreError{KeyStoreError::Stage::Write, e.text()});
    return {};
  }

  std::expected<std::optional<std::string>, KeyStoreError> read(std::string_view s, std::string_view a) override {
    std::lock_guard l(mu_);
    if (auto o = open(); !o) return std::unexpected(o.error());
    GErrorText e;
    GHashTable* attrs = attributes(std::string(s), std::string(a));
    gchar* value = secret_password_lookupv_sync(schema_, attrs, nullptr, &e.err);
    g_hash_table_unref(attrs);
    // A null value means either no match or a failure, so the error has to be tested first.
    // Without an error, null becomes an empty optional, which is a successful answer.
    if (e.err) return std::unexpected(KeyStoreError{KeyStoreError::Stage::Read, e.text()});
    if (!value) return std::optional<std::string>{};
    std::string out(value);
    // Memory handed out by libsecret goes back through its own free function, after the copy has
    // been made.
    secret_password_free(value);
    return std::optional<std::string>(std::move(out));
  }

  std::expected<void, KeyStoreError> remove(std::string_view s, std::string_view a) override {
    std::lock_guard l(mu_);
    if (auto o = open(); !o) return std::unexpected(o.error());
    return clear(std::string(s), std::string(a));
  }

  std::expected<std::vector<std::pair<std::string, std::string>>, KeyStoreError> list_with_prefix(
      std::string_view prefix) override {
    std::lock_guard l(mu_);
    return list_locked(prefix);
  }

 private:
  // Reaching the service is its own step so that a missing or unreachable
  // key store is reported as such.
  std::expected<void, KeyStoreError> open() {
    GErrorText e;
    // The proxy is only a probe and its reference is dropped at once; the calls that follow are
    // given no service object. Asking for a session also makes a service that cannot open one fail
    // here, with Stage::Open.
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &e.err);
    if (!svc) return std::unexpected(KeyStoreError{KeyStoreError::Stage::Open, e.text()});
    g_object_unref(svc);
    return {};
  }

  static GHashTable* attributes(const std::string& service, const std::string& account) {
    // The table frees its keys and values with g_free, so everything inserted must be a g_strdup
    // copy. The caller owns the table and drops it with g_hash_table_unref.
    GHashTable* h = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(h, g_strdup("service"), g_strdup(service.c_str()));
    g_hash_table_insert(h, g_strdup("account"), g_strdup(account.c_str()));
    return h;
  }

  std::expected<void, KeyStoreError> clear(const std::string& service, const std::string& account) {
    GErrorText e;
    GHashTable* attrs = attributes(service, account);
    // The call also returns false when nothing matched, so only the error decides: removing an
    // entry that does not exist succeeds.
    secret_password_clearv_sync(schema_, attrs, nullptr, &e.err);
    g_hash_table_unref(attrs);
    if (e.err) return std::unexpected(KeyStoreError{KeyStoreError::Stage::Delete, e.text()});
    return {};
  }

  std::expected<std::vector<std::pair<std::string, std::string>>, KeyStoreError> list_locked(std::string_view prefix) {
    if (auto o = open(); !o) return std::unexpected(o.error());
    GErrorText e;
    // The service matches whole attribute values, not prefixes. An empty table therefore asks for
    // all items of this schema, and the prefix is applied in the loop below.
    GHashTable* none = g_hash_table_new(g_str_hash, g_str_equal);
    // Without SECRET_SEARCH_ALL only one match would come back. SECRET_SEARCH_UNLOCK includes
    // items in locked collections, which may prompt the user. The secrets themselves are not
    // requested.
    GList* found = secret_password_searchv_sync(
        schema_, none, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr, &e.err);
    g_hash_table_unref(none);
    if (e.err) return std::unexpected(KeyStoreError{KeyStoreError::Stage::Read, e.text()});
    std::vector<std::pair<std::string, std::string>> out;
    for (GList* it = found; it != nullptr; it = it->next) {
      auto* item = static_cast<SecretRetrievable*>(it->data);
      GHashTable* attrs = secret_retrievable_get_attributes(item);
      auto* service = static_cast<const char*>(g_hash_table_lookup(attrs, "service"));
      auto* account = static_cast<const char*>(g_hash_table_lookup(attrs, "account"));
      // Items lacking either attribute are skipped. The pair copies both strings, which belong to
      // attrs and so must be taken before the unref below.
      if (service && account && std::string_view(service).starts_with(prefix)) out.emplace_back(service, account);
      g_hash_table_unref(attrs);
    }
    g_list_free_full(found, g_object_unref);
    // std::unique drops only neighbouring duplicates, so the sort must come first. For example
    // (b,x), (a,y), (b,x) becomes (a,y), (b,x).
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

  std::mutex mu_;
  std::string schema_name_;
  SecretSchema* schema_;
};

}  // namespace

std::shared_ptr<KeyStore> open_system_key_store(std::string schema_name) {
  return std::make_shared<SecretServiceKeyStore>(std::move(schema_name));
}

}  // namespace tovel
