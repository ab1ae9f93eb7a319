/*
 * Keeps passwords in the desktop's Secret Service through libsecret, which is loaded at run time.
 * Store, lookup and delete follow one path: load the library, start a Deadline, check through
 * ReadyForCalls that the default collection is there and unlocked, then make one libsecret call;
 * failures leave their reason in lastError. A locked collection makes these calls fail without
 * showing a prompt, and only RequestUnlock asks for one, on a worker thread that the destructor
 * cancels and joins. CreateSecretStore probes the service first and picks the fallback store when
 * it finds none.
 */
#include "platform/secret_store/LibSecretStore.h"

#include "platform/secret_store/FallbackSecretStore.h"
#include "platform/secret_store/SecretServiceLibrary.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>

namespace {

const char* const SecretsName = "org.freedesktop.secrets";

// libsecret's functions; called only once Available has loaded them.
const SecretServiceLibrary& Lib()
{
    std::string unused;
    return *SecretServiceFunctions(unused);
}

// Loads libsecret at the first call that needs it; Why says why it cannot be loaded.
bool Available(QString& Why)
{
    std::string error;
    if (SecretServiceFunctions(error) != nullptr)
        return true;
    Why = QStringLiteral("не вдалося завантажити бібліотеку Secret Service: ")
        + QString::fromStdString(error);
    return false;
}

const SecretSchema& PasswordSchema()
{
    // The keys and their types must agree with MakeAttributes. The zeroed attributes after these
    // two end the list for libsecret. With SECRET_SCHEMA_NONE the schema name takes part in
    // matching too, so changing it would hide the passwords already stored.
    static const SecretSchema schema = [] {
        SecretSchema s {};
        s.name = "com.vesk.Quillmark.KeyUserPassword";
        s.flags = SECRET_SCHEMA_NONE;
        s.attributes[0] = { "application", SECRET_SCHEMA_ATTRIBUTE_STRING };
        s.attributes[1] = { "user-slot", SECRET_SCHEMA_ATTRIBUTE_INTEGER };
        return s;
    }();
    return schema;
}

// Cancels its GCancellable when the time-out passes before it is destroyed. The synchronous calls
// given the cancellable then return with an error, whatever they were waiting for.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds Timeout)
        : start(std::chrono::steady_clock::now())
        , timeout(Timeout)
        , cancellable(Lib().cancellable_new())
        , watcher([this] {
            std::unique_lock lock(mutex);
            // The predicate covers spurious wake-ups and a destructor that sets finished before
            // the wait begins; the wait gives false only when the time-out has passed with
            // finished still unset.
            if (!woken.wait_for(lock, timeout, [this] { return finished; }))
                Lib().cancellable_cancel(cancellable);
        })
    {
    }
    // The watcher may still be using the cancellable, so it is joined before the reference is
    // dropped. Setting finished first lets the join return at once instead of after the whole
    // time-out.
    ~Deadline()
    {
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        woken.notify_all();
        watcher.join();
        Lib().object_unref(cancellable);
    }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    GCancellable* Cancellable() const { return cancellable; }
    // Also true when something other than the watcher cancelled it, as ~LibSecretStore does to an
    // unlock request.
    bool Expired() const { return Lib().cancellable_is_cancelled(cancellable); }

    // What is left of the time-out for a D-Bus call, in milliseconds, at least 1.
    int RemainingMs() const
    {
        const auto spent
            = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        // With a time-out of 500 ms and 620 ms spent, the difference is -120 and the result 1. A
        // plain -1 would mean GDBus's own default time-out.
        return static_cast<int>(std::max<std::chrono::milliseconds::rep>(1, (timeout - spent).count()));
    }

private:
    std::chrono::steady_clock::time_point start;
    std::chrono::milliseconds timeout;
    GCancellable* cancellable;
    std::mutex mutex;
    std::condition_variable woken;
    bool finished = false;
    // Declared last: members are initialised in this order, and the thread uses the mutex, the
    // condition and the flag as soon as it starts.
    std::thread watcher;
};

// Owns a GError.
class Error {
public:
    Error() = default;
    ~Error()
    {
        if (error)
            g_error_free(error);
    }
    Error(const Error&) = delete;
    Error& operator=(const Error&) = delete;

    GError** Out() { return &error; }
    bool IsSet() const { return error != nullptr; }
    QString Message() const { return error ? QString::fromUtf8(error->message) : QString(); }

private:
    GError* error = nullptr;
};

template <typename T> struct GObjectDeleter {
    void operator()(T* Object) const { Lib().object_unref(Object); }
};
using Connection = std::unique_ptr<GDBusConnection, GObjectDeleter<GDBusConnection>>;

struct VariantDeleter {
    void operator()(GVariant* Variant) const { g_variant_unref(Variant); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

struct HashTableDeleter {
    void operator()(GHashTable* Table) const { g_hash_table_unref(Table); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;

// Whether the session announces a bus, in one of the two places a session bus is announced. Asks
// nothing of the bus and loads nothing.
bool SessionBusAnnounced()
{
    const char* announced = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (announced && *announced)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    struct stat info { };
    return runtime && *runtime && ::stat((std::string(runtime) + "/bus").c_str(), &info) == 0
        && S_ISSOCK(info.st_mode);
}

// The session bus's address, when the session has a bus; libsecret must be loaded. Only the two
// places a session bus is announced are looked at, so that no bus is ever started here.
std::optional<std::string> SessionBusAddress()
{
    if (!SessionBusAnnounced())
        return std::nullopt;
    const char* announced = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (announced && *announced)
        return std::string(announced);
    // SessionBusAnnounced was true without the variable, so XDG_RUNTIME_DIR is set here. The
    // folder /run/user/1000 gives "unix:path=/run/user/1000/bus"; the path is escaped because
    // characters such as commas and semicolons separate parts of a D-Bus address.
    const std::string socket = std::string(std::getenv("XDG_RUNTIME_DIR")) + "/bus";
    gchar* escaped = Lib().dbus_address_escape_value(socket.c_str());
    std::string address = std::string("unix:path=") + escaped;
    g_free(escaped);
    return address;
}

QString TimeoutText(std::chrono::milliseconds Timeout)
{
    return QStringLiteral("сховище паролів не відповіло за %1 мс").arg(Timeout.count());
}

// The state of the service on Bus and of its default collection, asked without prompting.
LibSecretStore::Service CollectionState(GDBusConnection* Bus, const Deadline& Time, QString& Why)
{
    using Service = LibSecretStore::Service;
    Error error;
    // ReadAlias answers with the path of the collection behind the name "default", or "/" when
    // there is none.
    Variant alias(Lib().dbus_connection_call_sync(Bus, SecretsName, "/org/freedesktop/secrets",
        "org.freedesktop.Secret.Service", "ReadAlias", g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, Time.RemainingMs(), Time.Cancellable(), error.Out()));
    // On expiry Why stays empty, as the callers put TimeoutText in its place.
    if (!alias) {
        // A service that is there but slow (still starting, say) is not the same as none at all.
        if (Time.Expired())
            return Service::Unavailable;
        Why = QStringLiteral("на сеансовій шині D-Bus немає служби Secret Service: ") + error.Message();
        return Service::Absent;
    }
    const gchar* path = nullptr;
    // The & borrows the string from alias, so path is valid only while alias lives and must not be
    // freed.
    g_variant_get(alias.get(), "(&o)", &path);
    if (g_strcmp0(path, "/") == 0) {
        Why = QStringLiteral("у служби Secret Service немає типової колекції");
        return Service::Unavailable;
    }
    Variant locked(Lib().dbus_connection_call_sync(Bus, SecretsName, path, "org.freedesktop.DBus.Properties",
        "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, Time.RemainingMs(), Time.Cancellable(), error.Out()));
    if (!locked) {
        Why = QStringLiteral("служба Secret Service не відповідає: ") + error.Message();
        return Service::Unavailable;
    }
    GVariant* value = nullptr;
    g_variant_get(locked.get(), "(v)", &value);
    // The v format hands out a new reference, which owned releases on each of the returns below.
    const Variant owned(value);
    // g_variant_get_boolean may only be given a boolean, and the reply format checked so far lets
    // any type through inside the variant.
    if (!g_variant_is_of_type(value, G_VARIANT_TYPE("b"))) {
        Why = QStringLiteral("служба Secret Service не повідомила, чи заблоковано сховище");
        return Service::Unavailable;
    }
    if (g_variant_get_boolean(value)) {
        Why = QStringLiteral("типову колекцію служби Secret Service заблоковано");
        return Service::Unavailable;
    }
    return Service::Open;
}

Attributes MakeAttributes(const QString& Application, int UserSlot)
{
    // The keys are literals and get no free function; the values are copies that the table frees.
    // libsecret takes attribute values as text even for an integer attribute, so slot 3 is passed
    // as "3".
    Attributes table(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr, g_free));
    g_hash_table_insert(
        table.get(), const_cast<char*>("application"), g_strdup(Application.toUtf8().constData()));
    g_hash_table_insert(
        table.get(), const_cast<char*>("user-slot"), g_strdup(std::to_string(UserSlot).c_str()));
    return table;
}

} // namespace

LibSecretStore::LibSecretStore(
    QString Application, std::chrono::milliseconds Timeout, std::chrono::milliseconds UnlockTimeout)
    : application(std::move(Application))
    , timeout(Timeout)
    , unlockTimeout(UnlockTimeout)
{
}

LibSecretStore::Service LibSecretStore::Probe(std::chrono::milliseconds Timeout, QString* Why)
{
    QString why;
    const auto report = [&](Service Found) {
        if (Why)
            *Why = why;
        return Found;
    };
    // Without a session bus there is no Secret Service, and libsecret is not even loaded.
    if (!SessionBusAnnounced()) {
        why = QStringLiteral("немає сеансової шини D-Bus");
        return report(Service::Absent);
    }
    if (!Available(why))
        return report(Service::Absent);
    const auto address = SessionBusAddress();
    if (!address) {
        why = QStringLiteral("немає сеансової шини D-Bus");
        return report(Service::Absent);
    }
    // A connection of our own, so that a bus that hangs while we connect costs only the time-out.
    Deadline time(Timeout);
    Error error;
    const auto flags = static_cast<GDBusConnectionFlags>(
        G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    Connection bus(Lib().dbus_connection_new_for_address_sync(
        address->c_str(), flags, nullptr, time.Cancellable(), error.Out()));
    if (!bus) {
        // A time-out while connecting ends as Absent, unlike one during CollectionState, which
        // ends as Unavailable.
        why = time.Expired() ? TimeoutText(Timeout)
                             : QStringLiteral("немає сеансової шини D-Bus: ") + error.Message();
        return report(Service::Absent);
    }
    const Service found = CollectionState(bus.get(), time, why);
    if (found != Service::Open && time.Expired())
        why = TimeoutText(Timeout);
    Lib().dbus_connection_close_sync(bus.get(), time.Cancellable(), nullptr);
    return report(found);
}

bool LibSecretStore::IsReachable()
{
    QString why;
    const bool reachable = ServiceReachable(timeout, &why);
    if (!reachable)
        lastError = why;
    return reachable;
}

namespace {

// Checks, within Time, that the libsecret calls can run without starting a bus and without a
// prompt; Why says otherwise.
bool ReadyForCalls(const Deadline& Time, QString& Why)
{
    if (!SessionBusAddress()) {
        Why = QStringLiteral("немає сеансової шини D-Bus");
        return false;
    }
    Error error;
    Connection bus(Lib().bus_get_sync(G_BUS_TYPE_SESSION, Time.Cancellable(), error.Out()));
    if (!bus) {
        Why = QStringLiteral("немає сеансової шини D-Bus: ") + error.Message();
        return false;
    }
    // The shared connection would otherwise end the process when the bus goes away.
    Lib().dbus_connection_set_exit_on_close(bus.get(), FALSE);
    // Checked just before the libsecret call, since a locked collection could make that call raise
    // a prompt.
    return CollectionState(bus.get(), Time, Why) == LibSecretStore::Service::Open;
}

// Asks the service to unlock its default collection; the service shows its own prompt and the call
// waits for the user's answer, or until Time runs out or is cancelled (which dismisses the prompt).
void UnlockDefaultCollection(const Deadline& Time)
{
    if (!SessionBusAddress())
        return;
    Error error;
    Connection bus(Lib().bus_get_sync(G_BUS_TYPE_SESSION, Time.Cancellable(), error.Out()));
    if (!bus)
        return;
    Lib().dbus_connection_set_exit_on_close(bus.get(), FALSE);
    std::unique_ptr<SecretService, GObjectDeleter<SecretService>> service(
        Lib().service_get_sync(SECRET_SERVICE_NONE, Time.Cancellable(), error.Out()));
    if (!service)
        return;
    std::unique_ptr<SecretCollection, GObjectDeleter<SecretCollection>> collection(
        Lib().collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
            Time.Cancellable(), error.Out()));
    if (!collection || !Lib().collection_get_locked(collection.get()))
        return;
    // A one-element list on the stack: it borrows the collection and needs no freeing, as the call
    // is synchronous.
    GList objects { collection.get(), nullptr, nullptr };
    // The outcome is dropped here; the next password call finds out through CollectionState
    // whether the collection is open.
    Lib().service_unlock_sync(service.get(), &objects, Time.Cancellable(), nullptr, error.Out());
}

} // namespace

bool LibSecretStore::StorePassword(int UserSlot, const QString& Password)
{
    if (!Available(lastError))
        return false;
    Deadline time(timeout);
    QString why;
    if (!ReadyForCalls(time, why)) {
        lastError = time.Expired() ? TimeoutText(timeout) : why;
        return false;
    }
    const Attributes attributes = MakeAttributes(application, UserSlot);
    const QByteArray label = QStringLiteral("Квіллмарк: пароль користувача ключа %1").arg(UserSlot).toUtf8();
    QByteArray secret = Password.toUtf8();
    Error error;
    const bool stored = Lib().password_storev_sync(&PasswordSchema(), attributes.get(),
        SECRET_COLLECTION_DEFAULT, label.constData(), secret.constData(), time.Cancellable(), error.Out());
    // Wipes this UTF-8 copy whether or not the call succeeded; Password itself stays with the
    // caller.
    secret.fill('\0');
    // A call that succeeds just as the time runs out is reported as failed too, so false does not
    // prove that nothing was stored.
    if (!stored || time.Expired()) {
        lastError = time.Expired() ? TimeoutText(timeout) : error.Message();
        return false;
    }
    return true;
}

SecretLookup LibSecretStore::LookupPassword(int UserSlot)
{
    if (!Available(lastError))
        return { SecretLookup::Status::Failed, {} };
    Deadline time(timeout);
    QString why;
    if (!ReadyForCalls(time, why)) {
        lastError = time.Expired() ? TimeoutText(timeout) : why;
        return { SecretLookup::Status::Failed, {} };
    }
    const Attributes attributes = MakeAttributes(application, UserSlot);
    Error error;
    gchar* found
        = Lib().password_lookupv_sync(&PasswordSchema(), attributes.get(), time.Cancellable(), error.Out());
    // Failed means the answer is unknown, while NotFound below means the service answered that it
    // has no such password. found may be null here, which secret_password_free accepts.
    if (error.IsSet() || time.Expired()) {
        Lib().password_free(found);
        lastError = time.Expired() ? TimeoutText(timeout) : error.Message();
        return { SecretLookup::Status::Failed, {} };
    }
    if (!found)
        return { SecretLookup::Status::NotFound, {} };
    SecretLookup result { SecretLookup::Status::Found, QString::fromUtf8(found) };
    Lib().password_free(found);
    return result;
}

bool LibSecretStore::DeletePassword(int UserSlot)
{
    if (!Available(lastError))
        return false;
    Deadline time(timeout);
    QString why;
    if (!ReadyForCalls(time, why)) {
        lastError = time.Expired() ? TimeoutText(timeout) : why;
        return false;
    }
    const Attributes attributes = MakeAttributes(application, UserSlot);
    Error error;
    // The returned flag is ignored: it is false when nothing matched, and deleting a missing
    // password counts as success.
    Lib().password_clearv_sync(&PasswordSchema(), attributes.get(), time.Cancellable(), error.Out());
    if (error.IsSet() || time.Expired()) {
        lastError = time.Expired() ? TimeoutText(timeout) : error.Message();
        return false;
    }
    return true;
}

// The unlock request under way.
struct LibSecretStore::Unlocking {
    // Guards cancellable and ending, which the worker and the destructor both use.
    std::mutex mutex;
    GCancellable* cancellable = nullptr; // of the prompt while it runs
    bool ending = false; // the store is going away: no prompt may start
    std::atomic<bool> busy = false;
    std::thread worker;
};

// Returns without waiting for the user. The request leaves no result and does not touch lastError;
// a second one made while the first is running is dropped.
void LibSecretStore::RequestUnlock()
{
    if (QString why; !Available(why))
        return;
    if (!unlocking)
        unlocking = std::make_unique<Unlocking>();
    if (unlocking->busy)
        return;
    // A worker that has finished is still joinable, and assigning a new thread over it would end
    // the process.
    if (unlocking->worker.joinable())
        unlocking->worker.join();
    // Set before the thread starts: set afterwards, it could overwrite the worker's false and
    // block later requests for good.
    unlocking->busy = true;
    // The raw pointer stays valid because the destructor joins the worker before unlocking is
    // freed.
    unlocking->worker = std::thread([state = unlocking.get(), limit = unlockTimeout] {
        {
            Deadline time(limit);
            {
                std::lock_guard lock(state->mutex);
                // If the destructor took the mutex first, it found no cancellable to cancel, so
                // the worker cancels its own here.
                if (state->ending)
                    Lib().cancellable_cancel(time.Cancellable());
                state->cancellable = time.Cancellable();
            }
            UnlockDefaultCollection(time);
            std::lock_guard lock(state->mutex);
            // Cleared under the mutex before time is destroyed, so the destructor never cancels a
            // released object. The lock, declared after time, is let go before it.
            state->cancellable = nullptr;
        }
        state->busy = false;
    });
}

LibSecretStore::~LibSecretStore()
{
    if (!unlocking)
        return;
    {
        // The lock ends with this block, before the join: the worker needs the mutex to finish.
        std::lock_guard lock(unlocking->mutex);
        unlocking->ending = true;
        if (unlocking->cancellable)
            Lib().cancellable_cancel(unlocking->cancellable);
    }
    if (unlocking->worker.joinable())
        unlocking->worker.join();
}

// Blocks the caller for up to about Timeout while probing. A locked collection still gives a
// LibSecretStore, since RequestUnlock can have it opened later.
std::unique_ptr<SecretStore> CreateSecretStore(const QString& Application, std::chrono::milliseconds Timeout)
{
    QString why;
    if (LibSecretStore::Probe(Timeout, &why) == LibSecretStore::Service::Absent)
        return std::make_unique<FallbackSecretStore>(why);
    return std::make_unique<LibSecretStore>(Application, Timeout);
}
