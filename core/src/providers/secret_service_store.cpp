// The credential store over the Secret Service on D-Bus, through libsecret;
// built into the credential-store module (see credential_module.hpp).
#include "providers/credential_module.hpp"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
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

// Whether a failure says the connection itself no longer works (the bus,
// or the service behind it went away or forgot our session), rather than
// the store answering: only then is a fresh connection worth a try.
bool connection_failed(const GError* e) {
  if (!e) return false;
  if (g_error_matches(e, G_IO_ERROR, G_IO_ERROR_CANCELLED)) return false;
  return e->domain == G_DBUS_ERROR || e->domain == G_IO_ERROR ||
         g_error_matches(e, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT);
}

KeyError no_answer_within(std::chrono::milliseconds timeout) {
  return KeyError::unavailable(std::string(KeyError::kNoAnswer) + " within " +
                               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
                               " seconds");
}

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

// One attempt at a key-store operation: the store's main context made the
// thread's default for the duration, a cancellable, and the deadline of the
// whole operation.
class Call {
 public:
  Call(GMainContext* ctx, Clock::time_point deadline, std::chrono::milliseconds timeout)
      : ctx_(ctx), cancel_(g_cancellable_new()), deadline_(deadline), timeout_(timeout) {
    g_main_context_push_thread_default(ctx_);
  }
  ~Call() {
    g_main_context_pop_thread_default(ctx_);
    g_object_unref(cancel_);
  }
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  GCancellable* cancellable() { return cancel_; }
  // Whether a step failed for a reason that makes the connection suspect:
  // a transport failure or no answer in time.
  bool connection_suspect() const { return connection_suspect_; }
  bool timed_out() const { return timed_out_; }

  // A failure of one step, in the key store's terms; notes whether it was
  // the connection's.
  KeyError error_of(const GError* e) {
    if (connection_failed(e)) connection_suspect_ = true;
    return key_error_of(e);
  }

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
          return err(timed_out_error());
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
    if (cancelled) return err(timed_out_error());
    return p->result;
  }

  // Opens the Secret Service with an encrypted session; the caller owns it.
  // Its bus connection is GLib's shared session connection, which by
  // default ends the whole process (SIGTERM) once the bus goes away: a lost
  // bus must only make the store unavailable until a new connection works,
  // so that is turned off before the connection is used.
  Result<SecretService*, KeyError> open_service() {
    Pending* p = start();
    secret_service_open(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION, cancel_, on_ready, p);
    auto r = wait(p);
    if (!r) return err(std::move(r).error());
    ErrorPtr e;
    SecretService* s = secret_service_open_finish(*r, e.out());
    if (!s) return err(KeyError::unavailable(e.e && e.e->message ? e.e->message : "no Secret Service"));
    if (GDBusConnection* connection = g_dbus_proxy_get_connection(G_DBUS_PROXY(s)))
      g_dbus_connection_set_exit_on_close(connection, FALSE);
    return s;
  }

 private:
  KeyError timed_out_error() {
    timed_out_ = true;
    connection_suspect_ = true;
    return no_answer_within(timeout_);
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
  bool connection_suspect_ = false;
  bool timed_out_ = false;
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
  if (e.e) return err(call.error_of(e.e));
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
  if (e.e) return err(call.error_of(e.e));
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

// The four operations on an open service, one attempt each.
Result<std::optional<std::string>, KeyError> get_on(Call& call, SecretService* service, const Attributes& attrs) {
  auto found = search(call, service, attrs, true);
  if (!found) return err(std::move(found).error());
  auto item = single_item(**found, attrs.account);
  if (!item) return err(std::move(item).error());
  if (!*item) {
    if (auto open = require_default_collection_open(call, service); !open) return err(std::move(open).error());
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
    if (!secret_item_load_secret_finish(*item, *r, e.out())) return err(call.error_of(e.e));
    value = secret_item_get_secret(*item);
    if (!value) return err(KeyError::refused("the stored entry has an unexpected format"));
  }
  gsize len = 0;
  const gchar* bytes = secret_value_get(value, &len);
  std::string out(bytes ? bytes : "", bytes ? len : 0);
  secret_value_unref(value);
  return std::optional<std::string>(std::move(out));
}

Status<KeyError> set_on(Call& call, SecretService* service, const Attributes& attrs, const std::string& label,
                        std::string_view bytes) {
  // Storing into a locked collection would have the service unlock it
  // first, which shows the user an unlock prompt: a locked collection is
  // the same locked error as for the other operations, and nothing is asked.
  if (auto open = require_default_collection_open(call, service); !open) return err(std::move(open).error());
  SecretValue* value = secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  Pending* p = call.start();
  secret_service_store(service, credential_schema(), attrs.table, SECRET_COLLECTION_DEFAULT, label.c_str(), value,
                       call.cancellable(), on_ready, p);
  secret_value_unref(value);
  auto r = call.wait(p);
  if (!r) return err(std::move(r).error());
  ErrorPtr e;
  if (!secret_service_store_finish(service, *r, e.out())) return err(call.error_of(e.e));
  return {};
}

Status<KeyError> remove_on(Call& call, SecretService* service, const Attributes& attrs) {
  auto found = search(call, service, attrs, false);
  if (!found) return err(std::move(found).error());
  auto items = (*found)->items();
  if (items.empty()) return require_default_collection_open(call, service);
  for (SecretItem* item : items) {
    if (secret_item_get_locked(item)) return err(KeyError::unavailable(kLockedText));
  }
  Pending* p = call.start();
  secret_service_clear(service, credential_schema(), attrs.table, call.cancellable(), on_ready, p);
  auto r = call.wait(p);
  if (!r) return err(std::move(r).error());
  ErrorPtr e;
  if (!secret_service_clear_finish(service, *r, e.out()) && e.e) return err(call.error_of(e.e));
  return {};
}

Result<bool, KeyError> exists_on(Call& call, SecretService* service, const Attributes& attrs) {
  auto found = search(call, service, attrs, false);
  if (!found) return err(std::move(found).error());
  if (!(*found)->items().empty()) return true;
  if (auto open = require_default_collection_open(call, service); !open) return err(std::move(open).error());
  return false;
}

// The store's turn: one operation at a time, each waiting for it no later
// than its deadline. A flag under a plain mutex and a condition variable.
// Not std::timed_mutex: its timed lock goes through pthread_mutex_clocklock,
// which the thread sanitizer does not follow, so to it every later unlock
// is one of a mutex nobody locked and no run of the store can be checked.
class Turn {
 public:
  // Whether the turn was had by `deadline`.
  bool take_until(Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    if (!free_.wait_until(lock, deadline, [this] { return !taken_; })) return false;
    taken_ = true;
    return true;
  }
  void give_back() {
    {
      std::lock_guard lock(mutex_);
      taken_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable free_;
  bool taken_ = false;
};

// Keeps one connection to the Secret Service (the bus connection and the
// encrypted session) for all operations: opening them is most of an
// operation's cost. Only the connection is kept, never a secret, an item or
// a collection: every operation asks the service afresh, so a keyring
// locked meanwhile is seen as locked at once.
//
// Operations run one at a time, each on the store's own main context (so
// the service object's signals always have a live context to go to). When
// an operation on a kept connection fails because of the connection (the
// daemon went away and came back, the bus dropped us), the connection is
// dropped and the operation tried once more on a new one, within the same
// deadline; a connection that failed or timed out is never kept.
class SecretServiceStore final : public AccountSecrets {
 public:
  SecretServiceStore(std::string service_name, std::chrono::milliseconds timeout)
      : service_name_(std::move(service_name)), timeout_(timeout), ctx_(g_main_context_new()) {}
  ~SecretServiceStore() override {
    drop();
    g_main_context_unref(ctx_);
  }

  Result<std::optional<std::string>, KeyError> get(const std::string& account) override {
    Attributes attrs(service_name_, account);
    return run<Result<std::optional<std::string>, KeyError>>(
        [&](Call& call, SecretService* service) { return get_on(call, service, attrs); });
  }
  Status<KeyError> set(const std::string& account, std::string_view bytes) override {
    Attributes attrs(service_name_, account);
    const std::string label = service_name_ + ": " + attrs.account;
    return run<Status<KeyError>>(
        [&](Call& call, SecretService* service) { return set_on(call, service, attrs, label, bytes); });
  }
  Status<KeyError> remove(const std::string& account) override {
    Attributes attrs(service_name_, account);
    return run<Status<KeyError>>([&](Call& call, SecretService* service) { return remove_on(call, service, attrs); });
  }
  Result<bool, KeyError> exists(const std::string& account) override {
    Attributes attrs(service_name_, account);
    return run<Result<bool, KeyError>>(
        [&](Call& call, SecretService* service) { return exists_on(call, service, attrs); });
  }

 private:
  template <class R, class Body>
  R run(Body body) {
    // The deadline counts from the call, waiting for the connection
    // included: a service that hangs one operation must not hold every
    // other one beyond its own bound.
    const auto deadline = Clock::now() + timeout_;
    if (!turn_.take_until(deadline)) return err(no_answer_within(timeout_));
    struct Held {
      Turn& turn;
      ~Held() { turn.give_back(); }
    } held{turn_};
    for (int attempt = 0;; ++attempt) {
      Call call(ctx_, deadline, timeout_);
      const bool kept = service_ != nullptr;
      if (!kept) {
        auto opened = call.open_service();
        if (!opened) return err(std::move(opened).error());
        service_ = *opened;
      }
      R result = body(call, service_);
      if (result.ok() || !call.connection_suspect()) return result;
      drop();
      // A new connection is worth one more try only when the failed one was
      // an old one, and there is time left.
      if (!kept || attempt > 0 || call.timed_out() || Clock::now() >= deadline) return result;
    }
  }

  void drop() {
    if (service_) g_object_unref(service_);
    service_ = nullptr;
  }

  std::string service_name_;
  std::chrono::milliseconds timeout_;
  GMainContext* ctx_;
  Turn turn_;
  SecretService* service_ = nullptr;  // the kept connection, or none yet
};

}  // namespace

std::unique_ptr<AccountSecrets> make_secret_service_store(std::string service_name, std::chrono::milliseconds timeout) {
  return std::make_unique<SecretServiceStore>(std::move(service_name), timeout);
}

}  // namespace talvio
