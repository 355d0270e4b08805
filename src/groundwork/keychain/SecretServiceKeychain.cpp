#include "groundwork/keychain/SecretServiceKeychain.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <expected>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <libsecret/secret.h>

#include "groundwork/shared/Log.h"
#include "groundwork/shared/ThreadStates.h"
#include "groundwork/shared/Try.h"

namespace vog {

namespace {

// Why an operation failed, before it becomes an Error with the operation's text.
struct Failure {
  std::int32_t status;
  std::string detail;  // never holds secret bytes
};
template <class T>
using Outcome = std::expected<T, Failure>;

std::string statusText(const Failure& f) {
  std::string text = Keychain::descriptionForOSStatus(f.status);
  if (!f.detail.empty()) text += fmt::format(" ({})", f.detail);
  return text;
}

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <class T>
using GRef = std::unique_ptr<T, GObjectUnref>;

struct ObjectListFree {
  void operator()(GList* list) const { g_list_free_full(list, g_object_unref); }
};
using ObjectList = std::unique_ptr<GList, ObjectListFree>;

struct HashTableUnref {
  void operator()(GHashTable* t) const {
    if (t != nullptr) g_hash_table_unref(t);
  }
};
using HashTable = std::unique_ptr<GHashTable, HashTableUnref>;

struct SecretValueUnref {
  void operator()(SecretValue* v) const {
    if (v != nullptr) secret_value_unref(v);
  }
};
using Value = std::unique_ptr<SecretValue, SecretValueUnref>;

struct GFreeText {
  void operator()(gchar* s) const { g_free(s); }
};
using Text = std::unique_ptr<gchar, GFreeText>;

class GErrorSlot {
 public:
  GErrorSlot() = default;
  GErrorSlot(const GErrorSlot&) = delete;
  GErrorSlot& operator=(const GErrorSlot&) = delete;
  ~GErrorSlot() {
    if (error_ != nullptr) g_error_free(error_);
  }
  GError** out() { return &error_; }
  const GError* get() const { return error_; }

 private:
  GError* error_ = nullptr;
};

// Items are found by the attributes alone: the schema name is not matched,
// so items that other tools stored with only "label" and "account" are found.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema schema{};
    schema.name = "org.vog.Keychain";
    schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    schema.attributes[0] = {"label", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    schema.attributes[2] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return schema;
  }();
  return &s;
}

// The strings must outlive the table: it only borrows them.
HashTable attributesOf(std::initializer_list<std::pair<const char*, const std::string*>> pairs) {
  HashTable table(g_hash_table_new(g_str_hash, g_str_equal));
  for (const auto& [key, value] : pairs)
    g_hash_table_insert(table.get(), const_cast<char*>(key), const_cast<char*>(value->c_str()));
  return table;
}

// Cancels its GCancellable when the time is up, so that every blocking
// libsecret and GDBus call of one operation ends by then. Only time in which
// the operation waited for the Secret Service counts: a moment in which the
// calling thread or GDBus's worker thread was ready to run but had no CPU
// (both programs run at the lowest priority) is time the process was not
// allowed to go on, and an answering service must not look like a missing
// one on a busy machine.
class Deadline {
 public:
  explicit Deadline(std::chrono::milliseconds timeout)
      : cancellable_(g_cancellable_new()), timer_([this, timeout, caller = ::gettid()] {
          using Clock = std::chrono::steady_clock;
          const Clock::duration step =
              std::clamp<Clock::duration>(timeout / 20, std::chrono::milliseconds(5), std::chrono::milliseconds(250));
          Clock::duration waited{};
          auto last = Clock::now();
          std::unique_lock lock(mutex_);
          while (!wake_.wait_for(lock, step, [this] { return done_; })) {
            const auto now = Clock::now();
            // A late wake-up of this thread counts as one step at most.
            if (!ThreadStates::anyRunnable(caller, "gdbus")) waited += std::min<Clock::duration>(now - last, 2 * step);
            last = now;
            if (waited >= timeout) {
              expired_ = true;
              g_cancellable_cancel(cancellable_.get());
              return;
            }
          }
        }) {}
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    timer_.join();
  }
  GCancellable* cancellable() const { return cancellable_.get(); }
  bool expired() const { return expired_.load(); }

 private:
  GRef<GCancellable> cancellable_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool done_ = false;
  std::atomic<bool> expired_{false};
  std::thread timer_;  // last: starts once everything above is ready
};

// One operation's private connection to the Secret Service.
class Session {
 public:
  explicit Session(std::chrono::milliseconds timeout) : timeout_(timeout), deadline_(timeout) {}
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  Outcome<void> open() {
    GErrorSlot error;
    // The process's one session-bus connection; libsecret's service object
    // always rides on it. A bus that goes away must not end the process.
    GRef<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, cancellable(), error.out()));
    if (!bus) return std::unexpected(failureFrom(error.get(), "no session bus"));
    g_dbus_connection_set_exit_on_close(bus.get(), FALSE);
    if (g_dbus_connection_is_closed(bus.get()))
      return std::unexpected(Failure{KeychainStatus::NotAvailable, "the session bus connection is closed"});
    // A service object of our own (not the process-wide cached one), so that
    // nothing outlives the operation.
    service_.reset(secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_NONE, cancellable(),
                                            error.out()));
    if (!service_) return std::unexpected(failureFrom(error.get(), "no Secret Service"));
    return {};
  }

  // Every item whose attributes include these, locked ones too, in the
  // service's order. Nothing is unlocked and no prompt is shown.
  Outcome<ObjectList> search(GHashTable* attributes) {
    GErrorSlot error;
    GList* items = secret_service_search_sync(service_.get(), schema(), attributes, SECRET_SEARCH_ALL,
                                              cancellable(), error.out());
    if (error.get() != nullptr) {
      g_list_free_full(items, g_object_unref);
      return std::unexpected(failureFrom(error.get(), "search failed"));
    }
    return ObjectList(items);
  }

  Outcome<Bytes> loadSecret(SecretItem* item) {
    GErrorSlot error;
    if (!secret_item_load_secret_sync(item, cancellable(), error.out()))
      return std::unexpected(failureFrom(error.get(), "cannot read the secret"));
    Value value(secret_item_get_secret(item));
    if (!value) return std::unexpected(lockedFailure(nullptr));
    gsize length = 0;
    const gchar* data = secret_value_get(value.get(), &length);
    return Bytes(reinterpret_cast<const std::uint8_t*>(data), reinterpret_cast<const std::uint8_t*>(data) + length);
  }

  Outcome<void> setSecret(SecretItem* item, const Bytes& secret) {
    Value value = valueOf(secret);
    GErrorSlot error;
    if (!secret_item_set_secret_sync(item, value.get(), cancellable(), error.out()))
      return std::unexpected(failureFrom(error.get(), "cannot store the secret"));
    return {};
  }

  Outcome<void> createItem(GHashTable* attributes, const std::string& label, const Bytes& secret) {
    GErrorSlot error;
    GRef<SecretCollection> collection(secret_collection_for_alias_sync(
        service_.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, cancellable(), error.out()));
    if (error.get() != nullptr) return std::unexpected(failureFrom(error.get(), "no default keyring"));
    if (!collection) return std::unexpected(Failure{KeychainStatus::NoDefaultKeychain, "no default keyring"});
    if (secret_collection_get_locked(collection.get())) return std::unexpected(lockedFailure(collection.get()));
    Value value = valueOf(secret);
    GRef<SecretItem> item(secret_item_create_sync(collection.get(), schema(), attributes, label.c_str(), value.get(),
                                                  SECRET_ITEM_CREATE_NONE, cancellable(), error.out()));
    if (!item) return std::unexpected(failureFrom(error.get(), "cannot create the item"));
    return {};
  }

  Outcome<void> deleteItem(SecretItem* item) {
    GErrorSlot error;
    if (!secret_item_delete_sync(item, cancellable(), error.out()))
      return std::unexpected(failureFrom(error.get(), "cannot delete the item"));
    return {};
  }

  // A store may hide the items of a locked collection from a search, so an
  // empty search result only means "not there" when every collection is
  // unlocked.
  Outcome<void> requireNoLockedCollection() {
    GErrorSlot error;
    if (!secret_service_load_collections_sync(service_.get(), cancellable(), error.out()))
      return std::unexpected(failureFrom(error.get(), "cannot list the keyrings"));
    ObjectList collections(secret_service_get_collections(service_.get()));
    for (GList* l = collections.get(); l != nullptr; l = l->next) {
      auto* collection = static_cast<SecretCollection*>(l->data);
      if (secret_collection_get_locked(collection)) return std::unexpected(lockedFailure(collection));
    }
    return {};
  }

  Failure lockedFailure(SecretCollection* collection) const {
    if (collection == nullptr) return {KeychainStatus::InteractionNotAllowed, "the keyring is locked"};
    Text name(secret_collection_get_label(collection));
    return {KeychainStatus::InteractionNotAllowed,
            fmt::format("the keyring \"{}\" is locked", name ? name.get() : "")};
  }

 private:
  GCancellable* cancellable() const { return deadline_.cancellable(); }

  static Value valueOf(const Bytes& secret) {
    const auto* data = reinterpret_cast<const gchar*>(secret.data());
    const bool text = g_utf8_validate(data, static_cast<gssize>(secret.size()), nullptr);
    return Value(secret_value_new(data, static_cast<gssize>(secret.size()),
                                  text ? "text/plain" : "application/octet-stream"));
  }

  Failure failureFrom(const GError* error, std::string_view what) const {
    if (deadline_.expired() || (error != nullptr && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)))
      return {KeychainStatus::NotAvailable,
              fmt::format("the Secret Service did not answer within {} ms", timeout_.count())};
    if (error != nullptr && g_dbus_error_is_remote_error(error)) {
      Text name(g_dbus_error_get_remote_error(error));
      if (name && std::string_view(name.get()) == "org.freedesktop.Secret.Error.IsLocked")
        return {KeychainStatus::InteractionNotAllowed, "the keyring is locked"};
    }
    return {KeychainStatus::NotAvailable,
            error != nullptr ? fmt::format("{}: {}", what, error->message) : std::string(what)};
  }

  std::chrono::milliseconds timeout_;
  Deadline deadline_;  // first: outlives every call below
  GRef<SecretService> service_;
};

Outcome<std::unique_ptr<Session>> openSession(std::chrono::milliseconds timeout) {
  auto session = std::make_unique<Session>(timeout);
  VOG_TRYV(session->open());
  return session;
}

}  // namespace

SecretServiceKeychain::SecretServiceKeychain(std::chrono::milliseconds timeout) : timeout_(timeout) {}

Result<std::vector<std::string>> SecretServiceKeychain::existingAccountNamesWithLabel(const std::string& label) {
  auto query = [&]() -> Outcome<std::vector<std::string>> {
    VOG_TRY(session, openSession(timeout_));
    HashTable attributes = attributesOf({{"label", &label}});
    VOG_TRY(items, session->search(attributes.get()));
    std::vector<std::string> accounts;
    for (GList* l = items.get(); l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      HashTable found(secret_item_get_attributes(item));
      const auto* account = found ? static_cast<const char*>(g_hash_table_lookup(found.get(), "account")) : nullptr;
      if (account != nullptr) {
        accounts.emplace_back(account);
      } else if (secret_item_get_locked(item)) {
        // gnome-keyring hides the attributes of locked items: the list would be incomplete.
        return std::unexpected(session->lockedFailure(nullptr));
      }
    }
    if (items.get() == nullptr) {
      VOG_TRYV(session->requireNoLockedCollection());
    }
    return accounts;
  };
  auto accounts = query();
  if (!accounts)
    return fail(kKeychainErrorDomain, accounts.error().status,
                fmt::format("failed to query for keychain items: {}", statusText(accounts.error())));
  return std::move(*accounts);
}

Result<KeychainItem> SecretServiceKeychain::existingItemWithLabel(const std::string& label,
                                                                  const std::string& account) {
  auto query = [&]() -> Outcome<std::optional<Bytes>> {
    VOG_TRY(session, openSession(timeout_));
    HashTable attributes = attributesOf({{"label", &label}, {"account", &account}});
    VOG_TRY(items, session->search(attributes.get()));
    for (GList* l = items.get(); l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (!secret_item_get_locked(item)) return session->loadSecret(item);
    }
    // Found only locked items, or none while some keyring is locked: the
    // secret may well be stored; we cannot read it without a prompt.
    if (items.get() != nullptr) return std::unexpected(session->lockedFailure(nullptr));
    VOG_TRYV(session->requireNoLockedCollection());
    return std::nullopt;
  };
  auto secret = query();
  if (!secret)
    return fail(kKeychainErrorDomain, secret.error().status,
                fmt::format("Error reading keychain item with label={} account={}: {}", label, account,
                            statusText(secret.error())));
  if (!*secret)
    return fail(kKeychainErrorDomain, ErrorCode::NotFound,
                fmt::format("No keychain item found with label {} account {}", label, account));
  return KeychainItem(label, account, std::move(**secret));
}

Result<KeychainItem> SecretServiceKeychain::createOrUpdateItemWithLabel(
    const std::string& label, const std::string& account, const Bytes& passwordData,
    const std::vector<std::string>& trustedAppPaths) {
  auto store = [&]() -> Outcome<void> {
    VOG_TRY(session, openSession(timeout_));
    HashTable attributes = attributesOf({{"label", &label}, {"account", &account}});
    VOG_TRY(items, session->search(attributes.get()));
    for (GList* l = items.get(); l != nullptr; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) continue;
      LogDebug("updating keychain item: label={} account={}", label, account);
      return session->setSecret(item, passwordData);
    }
    // Adding a second item beside a locked one would leave two secrets
    // for one label and account.
    if (items.get() != nullptr) return std::unexpected(session->lockedFailure(nullptr));
    LogDebug("adding keychain item: label={} account={} ({} trusted application paths not kept)", label, account,
             trustedAppPaths.size());
    HashTable newAttributes = attributesOf({{"label", &label}, {"account", &account}, {"service", &label}});
    return session->createItem(newAttributes.get(), label, passwordData);
  };
  if (auto stored = store(); !stored)
    return fail(kKeychainErrorDomain, stored.error().status, statusText(stored.error()));
  return KeychainItem(label, account, passwordData);
}

Result<void> SecretServiceKeychain::destroyItemForLabel(const std::string& label, const std::string& account) {
  LogDebug("destroying keychain item: label={} account={}", label, account);
  auto destroy = [&]() -> Outcome<void> {
    VOG_TRY(session, openSession(timeout_));
    HashTable attributes = attributesOf({{"label", &label}, {"account", &account}});
    VOG_TRY(items, session->search(attributes.get()));
    if (items.get() == nullptr) return session->requireNoLockedCollection();
    // Check them all first so that a locked one does not leave a half-done deletion.
    for (GList* l = items.get(); l != nullptr; l = l->next)
      if (secret_item_get_locked(static_cast<SecretItem*>(l->data)))
        return std::unexpected(session->lockedFailure(nullptr));
    for (GList* l = items.get(); l != nullptr; l = l->next)
      VOG_TRYV(session->deleteItem(static_cast<SecretItem*>(l->data)));
    return {};
  };
  if (auto destroyed = destroy(); !destroyed)
    return fail(kKeychainErrorDomain, destroyed.error().status, statusText(destroyed.error()));
  return {};
}

}  // namespace vog
