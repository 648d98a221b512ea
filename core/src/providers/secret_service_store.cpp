// The credential store over the Secret Service on D-Bus, through libsecret;
// built into the credential-store module (see credential_module.hpp).
#include "providers/credential_module.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <memory>
#include <vector>

namespace talvio {

namespace {

using Clock = std::chrono::steady_clock;

const SecretSchema* credential_schema() {
  static const SecretSchema schema = {
      "app.talvio.desktop.Credential",
      SECRET_SCHEMA_NONE,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

constexpr const char* kLockedText = "the keyring holding the credentials is locked";

// One finished asynchronous call. Heap-allocated: when a call has to be
// abandoned, its late completion still has somewhere to write.
struct Pending {
  GAsyncResult* result = nullptr;
  bool done = false;
  ~Pending() {
    if (result) g_object_unref(result);
  }
};

void on_ready(GObject*, GAsyncResult* res, gpointer data) {
  auto* p = static_cast<Pending*>(data);
  p->result = G_ASYNC_RESULT(g_object_ref(res));
  p->done = true;
}

struct ErrorPtr {
  GError* e = nullptr;
  ~ErrorPtr() {
    if (e) g_error_free(e);
  }
  GError** out() { return &e; }
};

// Maps a libsecret / D-Bus failure to the key store's terms.
KeyError key_error_of(const GError* e) {
  std::string text = e && e->message ? e->message : "unknown failure";
  if (!e) return KeyError::refused(text);
  if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_IS_LOCKED)) return KeyError::unavailable(text);
  if (g_error_matches(e, SECRET_ERROR, SECRET_ERROR_PROTOCOL) ||
      g_error_matches(e, SECRET_ERROR, SECRET_ERROR_INVALID_FILE_FORMAT)) {
    return KeyError::refused("the stored entry has an unexpected format");
  }
  // The bus or the service itself cannot be reached.
  if (e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR) return KeyError::unavailable(text);
  return KeyError::refused(text);
}

// One key-store operation: a private main context made the thread's default
// for the duration, a cancellable, and the deadline of the whole operation.
class Call {
 public:
  explicit Call(std::chrono::milliseconds timeout)
      : ctx_(g_main_context_new()), cancel_(g_cancellable_new()), deadline_(Clock::now() + timeout), timeout_(timeout) {
    g_main_context_push_thread_default(ctx_);
  }
  ~Call() {
    if (service_) g_object_unref(service_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
    g_object_unref(cancel_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  GCancellable* cancellable() { return cancel_; }

  // A new Pending for one asynchronous step; owned by the call unless the
  // step is abandoned.
  Pending* start() {
    auto p = std::make_unique<Pending>();
    Pending* raw = p.get();
    pending_.push_back(std::move(p));
    return raw;
  }

  // Runs the context until the step is done. Past the deadline the step is
  // cancelled; if it still does not finish soon after, it is abandoned.
  Result<GAsyncResult*, KeyError> wait(Pending* p) {
    bool cancelled = false;
    auto limit = deadline_;
    while (!p->done) {
      auto now = Clock::now();
      if (now >= limit) {
        if (cancelled) {
          abandon(p);
          return err(timed_out());
        }
        g_cancellable_cancel(cancel_);
        cancelled = true;
        limit = now + std::chrono::seconds(2);
        continue;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now).count() + 1;
      GSource* wake = g_timeout_source_new(static_cast<guint>(left));
      g_source_set_callback(wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
      g_source_attach(wake, ctx_);
      g_main_context_iteration(ctx_, TRUE);
      g_source_destroy(wake);
      g_source_unref(wake);
    }
    if (cancelled) return err(timed_out());
    return p->result;
  }

  // The Secret Service, opened once per operation.
  Result<SecretService*, KeyError> service() {
    if (service_) return service_;
    Pending* p = start();
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancel_, on_ready, p);
    auto r = wait(p);
    if (!r) return err(std::move(r).error());
    ErrorPtr e;
    SecretService* s = secret_service_open_finish(*r, e.out());
    if (!s) return err(KeyError::unavailable(e.e && e.e->message ? e.e->message : "no Secret Service"));
    service_ = s;
    return service_;
  }

 private:
  KeyError timed_out() const {
    return KeyError::unavailable("the credential service did not answer within " +
                                 std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout_).count()) +
                                 " seconds");
  }
  void abandon(Pending* p) {
    for (auto& owned : pending_) {
      if (owned.get() == p) {
        (void)owned.release();  // a late completion may still write into it
        return;
      }
    }
  }

  GMainContext* ctx_;
  GCancellable* cancel_;
  Clock::time_point deadline_;
  std::chrono::milliseconds timeout_;
  SecretService* service_ = nullptr;
  std::vector<std::unique_ptr<Pending>> pending_;
};

struct Attributes {
  GHashTable* table = g_hash_table_new(g_str_hash, g_str_equal);
  std::string service;
  std::string account;
  Attributes(std::string s, std::string a) : service(std::move(s)), account(std::move(a)) {
    g_hash_table_insert(table, const_cast<char*>("service"), service.data());
    g_hash_table_insert(table, const_cast<char*>("account"), account.data());
  }
  ~Attributes() { g_hash_table_unref(table); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
};

struct ItemList {
  GList* list = nullptr;
  ~ItemList() { g_list_free_full(list, g_object_unref); }
  std::vector<SecretItem*> items() const {
    std::vector<SecretItem*> out;
    for (GList* l = list; l; l = l->next) out.push_back(SECRET_ITEM(l->data));
    return out;
  }
};

Result<std::unique_ptr<ItemList>, KeyError> search(Call& call, SecretService* service, const Attributes& attrs,
                                                   bool load_secrets) {
  Pending* p = call.start();
  int flags = SECRET_SEARCH_ALL | (load_secrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
  secret_service_search(service, credential_schema(), attrs.table, static_cast<SecretSearchFlags>(flags),
                        call.cancellable(), on_ready, p);
  auto r = call.wait(p);
  if (!r) return err(std::move(r).error());
  ErrorPtr e;
  auto found = std::make_unique<ItemList>();
  found->list = secret_service_search_finish(service, *r, e.out());
  if (e.e) return err(key_error_of(e.e));
  return found;
}

// Nothing found may only be taken for "no entry" when the collection new
// entries go to is open: a locked collection hides its items.
Status<KeyError> require_default_collection_open(Call& call, SecretService* service) {
  Pending* p = call.start();
  secret_collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, call.cancellable(),
                              on_ready, p);
  auto r = call.wait(p);
  if (!r) return err(std::move(r).error());
  ErrorPtr e;
  SecretCollection* collection = secret_collection_for_alias_finish(*r, e.out());
  if (e.e) return err(key_error_of(e.e));
  if (!collection) return {};  // no default collection: nothing can be hidden in it
  bool locked = secret_collection_get_locked(collection);
  g_object_unref(collection);
  if (locked) return err(KeyError::unavailable(kLockedText));
  return {};
}

Result<SecretItem*, KeyError> single_item(const ItemList& found, const std::string& account) {
  auto items = found.items();
  if (items.empty()) return static_cast<SecretItem*>(nullptr);
  if (items.size() > 1) return err(KeyError::refused("more than one credential is stored for " + account));
  return items.front();
}

class SecretServiceStore final : public AccountSecrets {
 public:
  SecretServiceStore(std::string service_name, std::chrono::milliseconds timeout)
      : service_(std::move(service_name)), timeout_(timeout) {}

  Result<std::optional<std::string>, KeyError> get(const std::string& account) override;
  Status<KeyError> set(const std::string& account, std::string_view bytes) override;
  Status<KeyError> remove(const std::string& account) override;
  Result<bool, KeyError> exists(const std::string& account) override;

 private:
  std::string service_;
  std::chrono::milliseconds timeout_;
};

}  // namespace

Result<std::optional<std::string>, KeyError> SecretServiceStore::get(const std::string& account) {
  Attributes attrs(service_, account);
  Call call(timeout_);
  auto service = call.service();
  if (!service) return err(std::move(service).error());
  auto found = search(call, *service, attrs, true);
  if (!found) return err(std::move(found).error());
  auto item = single_item(**found, attrs.account);
  if (!item) return err(std::move(item).error());
  if (!*item) {
    if (auto open = require_default_collection_open(call, *service); !open) return err(std::move(open).error());
    return std::optional<std::string>();
  }
  if (secret_item_get_locked(*item)) return err(KeyError::unavailable(kLockedText));
  SecretValue* value = secret_item_get_secret(*item);
  if (!value) {
    Pending* p = call.start();
    secret_item_load_secret(*item, call.cancellable(), on_ready, p);
    auto r = call.wait(p);
    if (!r) return err(std::move(r).error());
    ErrorPtr e;
    if (!secret_item_load_secret_finish(*item, *r, e.out())) return err(key_error_of(e.e));
    value = secret_item_get_secret(*item);
    if (!value) return err(KeyError::refused("the stored entry has an unexpected format"));
  }
  gsize len = 0;
  const gchar* bytes = secret_value_get(value, &len);
  std::string out(bytes ? bytes : "", bytes ? len : 0);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(out));
}

Status<KeyError> SecretServiceStore::set(const std::string& account, std::string_view bytes) {
  Attributes attrs(service_, account);
  Call call(timeout_);
  auto service = call.service();
  if (!service) return err(std::move(service).error());
  std::string label = service_ + ": " + attrs.account;
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  Pending* p = call.start();
  secret_service_store(*service, credential_schema(), attrs.table, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                       call.cancellable(), on_ready, p);
  secret_value_unref(value);
  auto r = call.wait(p);
  if (!r) return err(std::move(r).error());
  ErrorPtr e;
  if (!secret_service_store_finish(*service, *r, e.out())) return err(key_error_of(e.e));
  return {};
}

Status<KeyError> SecretServiceStore::remove(const std::string& account) {
  Attributes attrs(service_, account);
  Call call(timeout_);
  auto service = call.service();
  if (!service) return err(std::move(service).error());
  auto found = search(call, *service, attrs, false);
  if (!found) return err(std::move(found).error());
  auto items = (*found)->items();
  if (items.empty()) return require_default_collection_open(call, *service);
  for (SecretItem* item : items) {
    if (secret_item_get_locked(item)) return err(KeyError::unavailable(kLockedText));
  }
  Pending* p = call.start();
  secret_service_clear(*service, credential_schema(), attrs.table, call.cancellable(), on_ready, p);
  auto r = call.wait(p);
  if (!r) return err(std::move(r).error());
  ErrorPtr e;
  if (!secret_service_clear_finish(*service, *r, e.out()) && e.e) return err(key_error_of(e.e));
  return {};
}

Result<bool, KeyError> SecretServiceStore::exists(const std::string& account) {
  Attributes attrs(service_, account);
  Call call(timeout_);
  auto service = call.service();
  if (!service) return err(std::move(service).error());
  auto found = search(call, *service, attrs, false);
  if (!found) return err(std::move(found).error());
  if (!(*found)->items().empty()) return true;
  if (auto open = require_default_collection_open(call, *service); !open) return err(std::move(open).error());
  return false;
}

std::unique_ptr<AccountSecrets> make_secret_service_store(std::string service_name, std::chrono::milliseconds timeout) {
  return std::make_unique<SecretServiceStore>(std::move(service_name), timeout);
}

}  // namespace talvio
