#include "app/settings/KeyUserSecrets.h"

#include "core/JournalSink.h"
#include "core/ServiceState.h"
#include "core/SettingsModel.h"
#include "core/SettingsTable.h"
#include "platform/registry/RegistryStore.h"
#include "platform/secret_store/SecretStore.h"

#include <QTimer>

KeyUserSecrets::KeyUserSecrets(
    SettingsModel& Model, ServiceState& State, JournalSink& Log, SecretStore& Secrets)
    : model(Model)
    , state(State)
    , journal(Log)
    , secrets(Secrets)
{
}

KeyUserSecrets::~KeyUserSecrets() = default;

void KeyUserSecrets::ScramblePassword(const QString& Password)
{
    UserCacheBuffer.fill(0);
    const int length = std::min<int>(static_cast<int>(Password.size()), MaxStoredPasswordLength);
    for (int k = 0; k < length; ++k)
        UserCacheBuffer[static_cast<std::size_t>(k)] = Password.at(k).unicode() ^ ScrambleMask;
}

QString KeyUserSecrets::UnscramblePassword() const
{
    QString password;
    for (int k = 0; k < MaxStoredPasswordLength; ++k) {
        const std::uint32_t entry = UserCacheBuffer[static_cast<std::size_t>(k)];
        if (entry == 0)
            break;
        password.append(QChar(static_cast<char16_t>(entry ^ ScrambleMask)));
    }
    return password;
}

QByteArray KeyUserSecrets::CacheBufferBytes() const
{
    QByteArray bytes(CacheBytes, '\0');
    for (int k = 0; k < CacheEntries; ++k)
        for (int b = 0; b < 4; ++b)
            bytes[k * 4 + b]
                = static_cast<char>((UserCacheBuffer[static_cast<std::size_t>(k)] >> (8 * b)) & 0xFF);
    return bytes;
}

void KeyUserSecrets::CacheBufferFromBytes(const QByteArray& Bytes)
{
    // A value shorter than 404 bytes reads as if the missing bytes were 0.
    UserCacheBuffer.fill(0);
    for (int i = 0; i < std::min<int>(static_cast<int>(Bytes.size()), CacheBytes); ++i)
        UserCacheBuffer[static_cast<std::size_t>(i / 4)]
            |= static_cast<std::uint32_t>(static_cast<unsigned char>(Bytes[i])) << (8 * (i % 4));
}

void KeyUserSecrets::ReportScrambledOnly(const QString& Reason)
{
    if (scrambledOnlyReported)
        return;
    scrambledOnlyReported = true;
    journal.WriteJournal(
        QStringLiteral("Сховище паролів робочого столу недоступне, тому паролі користувачів ключа "
                       "зберігаються лише в налаштуваннях у замаскованому вигляді")
        + (Reason.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + Reason));
}

// The password of user N: the scrambled one the settings file holds (a plain one of an older
// version is scrambled first), else the secret store's, unless a lookup has failed already.
QString KeyUserSecrets::ReadPassword(RegistryKey& Key, int N, std::optional<QString>& LookupFailure)
{
    if (!Key.ReadBinary(UserValues::Cache(N))) {
        if (auto plain = Key.ReadText(UserValues::Device(N))) {
            ScramblePassword(*plain);
            Key.WriteBinary(UserValues::Cache(N), CacheBufferBytes());
            Key.DeleteValue(UserValues::Device(N));
        }
    }
    QString password;
    if (auto cache = Key.ReadBinary(UserValues::Cache(N))) {
        CacheBufferFromBytes(*cache);
        password = UnscramblePassword();
    } else {
        ScramblePassword(QString());
        Key.WriteBinary(UserValues::Cache(N), CacheBufferBytes());
    }
    if (!password.isEmpty() || LookupFailure)
        return password;
    const SecretLookup found = secrets.LookupPassword(N);
    if (found.Result == SecretLookup::Status::Found) {
        password = found.Password;
        storedSecrets[N] = found.Password;
    } else if (found.Result == SecretLookup::Status::NotFound) {
        storedSecrets[N] = QString();
    } else {
        LookupFailure = secrets.LastError();
    }
    return password;
}

void KeyUserSecrets::ReadUsers(RegistryKey& Key)
{
    if (!Key.ReadText(UserValues::Name(1)))
        Key.WriteText(UserValues::Name(1), model.Values().UserNameText);
    std::optional<std::int32_t> current = Key.ReadNumber(UserValues::CurrentUser);
    if (!current) {
        Key.WriteNumber(UserValues::CurrentUser, 0);
        current = 0;
    }

    // A password the settings file holds scrambled was written while no secret store could be
    // reached: it is the newer one, and moves to the secret store at the next save. The others are
    // looked up in the secret store; once a lookup fails, the store is closed for the rest too.
    std::optional<QString> lookupFailure;
    state.UserCount = 0;
    QStringList names;
    for (int n = 1; n <= ServiceState::MaxUsers; ++n) {
        const std::optional<QString> name = Key.ReadText(UserValues::Name(n));
        if (!name)
            break;
        const QString password = ReadPassword(Key, n, lookupFailure);
        const auto slot = static_cast<std::size_t>(state.UserCount);
        // Not known: the secret store may hold a password here that nothing may overwrite or delete.
        state.UserSecretUnread[slot] = password.isEmpty() && lookupFailure ? n : 0;
        names << *name;
        state.UserPasswords[slot] = password;
        ++state.UserCount;
    }
    model.Set(&SettingsValues::UserNames, names);
    if (lookupFailure)
        TellLookupFailure(*lookupFailure);
    // A stored user that is not in the list counts as the first one.
    ShowReadUsers(*current);
}

void KeyUserSecrets::TellLookupFailure(const QString& Failure)
{
    journal.WriteJournal(
        QStringLiteral("Паролі користувачів ключа не вдалося прочитати зі сховища паролів робочого "
                       "столу (%1). Збережені там паролі не змінюються; програма прочитає їх, щойно "
                       "сховище стане доступним.")
            .arg(Failure));
    // A locked keyring shows its own prompt; the lookups are asked again until it is open.
    secrets.RequestUnlock();
    if (!passwordRetry) {
        passwordRetry = std::make_unique<QTimer>();
        QObject::connect(
            passwordRetry.get(), &QTimer::timeout, passwordRetry.get(), [this] { RetryPasswordLookups(); });
    }
    passwordRetry->start(PasswordRetryMs);
}

void KeyUserSecrets::ShowReadUsers(int Current)
{
    state.CurrentUserIndex = (Current >= 0 && Current < state.UserCount) ? Current : 0;
    model.ShowUser(
        state.CurrentUserIndex, state.UserPasswords[static_cast<std::size_t>(state.CurrentUserIndex)]);
    if (state.UserCount == 50)
        model.Set(&SettingsValues::AddUserAllowed, false);
}

QString KeyUserSecrets::PasswordForCache(int Slot, const QString& Password, std::optional<bool>& Reachable)
{
    // The secret store keeps the password; the settings file then holds an empty one.
    auto known = storedSecrets.find(Slot);
    if (known != storedSecrets.end() && known->second == Password)
        return QString();
    if (!Reachable)
        Reachable = secrets.IsReachable();
    if (!*Reachable) {
        ReportScrambledOnly(secrets.LastError());
        return Password;
    }
    const bool done
        = Password.isEmpty() ? secrets.DeletePassword(Slot) : secrets.StorePassword(Slot, Password);
    if (!done) {
        ReportScrambledOnly(secrets.LastError());
        storedSecrets.erase(Slot);
        return Password;
    }
    storedSecrets[Slot] = Password;
    return QString();
}

bool KeyUserSecrets::AnyPasswordUnread() const
{
    for (int i = 0; i < state.UserCount; ++i) {
        if (state.UserSecretUnread[static_cast<std::size_t>(i)] != 0)
            return true;
    }
    return false;
}

bool KeyUserSecrets::SlotHoldsUnreadPassword(int Slot) const
{
    for (int i = 0; i < state.UserCount; ++i) {
        if (state.UserSecretUnread[static_cast<std::size_t>(i)] == Slot)
            return true;
    }
    return false;
}

void KeyUserSecrets::RetryPasswordLookups()
{
    if (!AnyPasswordUnread()) {
        if (passwordRetry)
            passwordRetry->stop();
        return;
    }
    bool currentUserGotOne = false;
    for (int i = 0; i < state.UserCount; ++i) {
        const auto slot = static_cast<std::size_t>(i);
        const int stored = state.UserSecretUnread[slot];
        if (stored == 0)
            continue;
        const SecretLookup found = secrets.LookupPassword(stored);
        if (found.Result == SecretLookup::Status::Failed)
            return; // still closed: asked again later
        storedSecrets[stored] = found.Password;
        state.UserSecretUnread[slot] = 0;
        // A password typed meanwhile is the newer one.
        if (state.UserPasswords[slot].isEmpty() && !found.Password.isEmpty()) {
            state.UserPasswords[slot] = found.Password;
            currentUserGotOne = currentUserGotOne || i == state.CurrentUserIndex;
        }
    }
    if (passwordRetry)
        passwordRetry->stop();
    if (currentUserGotOne && model.Values().PasswordText.isEmpty())
        model.Set(&SettingsValues::PasswordText,
            state.UserPasswords[static_cast<std::size_t>(state.CurrentUserIndex)]);
    journal.WriteJournal(QStringLiteral("Паролі користувачів ключа прочитано зі сховища паролів."));
}

void KeyUserSecrets::WriteUsers(RegistryKey& Key)
{
    const QStringList& names = model.Values().UserNames;
    const int listed = static_cast<int>(names.size());
    std::optional<bool> reachable; // asked once a save, and only when a password changed
    for (int i = 0; i < listed && i < ServiceState::MaxUsers; ++i) {
        const int n = i + 1;
        const auto slot = static_cast<std::size_t>(i);
        Key.WriteText(UserValues::Name(n), names.at(i));
        const QString& password = state.UserPasswords[slot];
        QString cached;
        if (state.UserSecretUnread[slot] != 0 && password.isEmpty())
            cached = QString(); // the secret store keeps what it holds
        else if (SlotHoldsUnreadPassword(n))
            cached = password; // kept scrambled until the password the store holds there is read
        else
            cached = PasswordForCache(n, password, reachable);
        ScramblePassword(cached);
        Key.WriteBinary(UserValues::Cache(n), CacheBufferBytes());
    }
    for (int n = listed + 1; n <= ServiceState::MaxUsers; ++n) {
        Key.DeleteValue(UserValues::Name(n));
        Key.DeleteValue(UserValues::Cache(n));
        if (!SlotHoldsUnreadPassword(n) && storedSecrets.count(n) && !storedSecrets[n].isEmpty()
            && secrets.DeletePassword(n))
            storedSecrets.erase(n);
    }
}
