#include "app/Settings.h"

#include "app/shell/Journal.h"
#include "app/shell/TMainForm.h"
#include "core/ServiceState.h"
#include "key/KeyMediaList.h"
#include "platform/registry/RegistryStore.h"
#include "platform/secret_store/SecretStore.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QGroupBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>

#include <sys/stat.h>

namespace {

const QString SharedUserName = QStringLiteral("Суспільний режим роботи");

// The origins of a list separated by blanks, commas or both.
QStringList SplitOrigins(const QString& List)
{
    QStringList origins;
    qsizetype start = -1;
    for (qsizetype i = 0; i <= List.size(); ++i) {
        const bool separator = i == List.size() || List.at(i).isSpace() || List.at(i) == QLatin1Char(',');
        if (!separator && start < 0)
            start = i;
        else if (separator && start >= 0) {
            origins << List.mid(start, i - start);
            start = -1;
        }
    }
    return origins;
}

QString UserName(int N)
{
    return QStringLiteral("User Name %1").arg(N);
}
QString UserCache(int N)
{
    return QStringLiteral("User Cache Data %1").arg(N);
}
QString UserDevice(int N)
{
    return QStringLiteral("User Device %1").arg(N);
}

// A decimal number, or nothing.
std::optional<int> Decimal(const QString& Text)
{
    bool ok = false;
    const int value = Text.toInt(&ok, 10);
    return ok ? std::optional<int>(value) : std::nullopt;
}

} // namespace

Settings::Settings(TMainForm& Form, ServiceState& State, Journal& Log, KeyMediaList& MediaList,
    RegistryStore& Store, SecretStore& Secrets, QStringList Arguments)
    : form(Form)
    , state(State)
    , journal(&Log)
    , mediaList(&MediaList)
    , store(&Store)
    , secrets(&Secrets)
    , arguments(std::move(Arguments))
{
}

Settings::Settings(TMainForm& Form, ServiceState& State)
    : form(Form)
    , state(State)
{
}

Settings::~Settings() = default;

void Settings::ScramblePassword(const QString& Password)
{
    UserCacheBuffer.fill(0);
    const int length = std::min<int>(static_cast<int>(Password.size()), MaxStoredPasswordLength);
    for (int k = 0; k < length; ++k)
        UserCacheBuffer[static_cast<std::size_t>(k)] = Password.at(k).unicode() ^ ScrambleMask;
}

QString Settings::UnscramblePassword() const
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

QByteArray Settings::CacheBufferBytes() const
{
    QByteArray bytes(CacheBytes, '\0');
    for (int k = 0; k < CacheEntries; ++k)
        for (int b = 0; b < 4; ++b)
            bytes[k * 4 + b]
                = static_cast<char>((UserCacheBuffer[static_cast<std::size_t>(k)] >> (8 * b)) & 0xFF);
    return bytes;
}

void Settings::CacheBufferFromBytes(const QByteArray& Bytes)
{
    // A value shorter than 404 bytes reads as if the missing bytes were 0.
    UserCacheBuffer.fill(0);
    for (int i = 0; i < std::min<int>(static_cast<int>(Bytes.size()), CacheBytes); ++i)
        UserCacheBuffer[static_cast<std::size_t>(i / 4)]
            |= static_cast<std::uint32_t>(static_cast<unsigned char>(Bytes[i])) << (8 * (i % 4));
}

void Settings::CheckIntervalEditChange()
{
    form.CommandTimer->SetInterval(StrToIntOrZero(form.CheckIntervalEdit->text()));
}

void Settings::ReportScrambledOnly(const QString& Reason)
{
    if (scrambledOnlyReported)
        return;
    scrambledOnlyReported = true;
    journal->WriteJournal(
        QStringLiteral("Сховище паролів робочого столу недоступне, тому паролі користувачів ключа "
                       "зберігаються лише в налаштуваннях у замаскованому вигляді")
        + (Reason.isEmpty() ? QStringLiteral(".") : QStringLiteral(": ") + Reason));
}

void Settings::ReportStoreProblem(const QString& Text)
{
    if (Text == reportedStoreProblem)
        return;
    reportedStoreProblem = Text;
    if (!Text.isEmpty())
        journal->WriteJournal(Text);
}

void Settings::LoadSettings()
{
    std::unique_ptr<RegistryKey> key = store->OpenKey(KeyPath, true);
    if (key && !key->KeptAsidePath().isEmpty())
        journal->WriteJournal(QStringLiteral("Файл налаштувань не вдалося прочитати, його збережено як ")
            + key->KeptAsidePath() + QStringLiteral("; налаштування починаються з типових значень."));
    if (!key) {
        ReportStoreProblem(QStringLiteral("Не вдалося відкрити налаштування: ") + store->LastError()
            + QStringLiteral(
                ". Програма працює з типовими значеннями, і зміни налаштувань не зберігаються."));
        // Without stored settings the command line still chooses the mode and the key location.
        state.HttpServerMode = false;
        state.SharedMode = false;
        state.KeyLocationFixed = false;
        mediaList->UsePkcs11Module(QString());
        ReadCommandLine();
        if (state.SharedMode)
            ShowSharedUser();
        mediaList->LocationChanged();
        return;
    }

    if (auto folder = key->ReadText(QStringLiteral("Exchange Catalog 1"))) {
        form.ExchangeCatalogEdit->setText(*folder);
    } else {
        const QString path = form.ExchangeCatalogEdit->text();
        QDir dir(path);
        if (!dir.exists()) {
            // The default folder is the user's own: nobody else may read requests in it.
            if (QDir().mkpath(path))
                ::chmod(QFile::encodeName(path).constData(), 0700);
            if (QDir(path).exists())
                journal->WriteJournal(QStringLiteral("Створено каталог обміну даними ") + path);
            else
                form.ExchangeCatalogEdit->clear();
        }
    }

    // The PKCS#11 module for tokens (set by hand in the file) goes to the library before the stored
    // location is looked for, so that the list shows that module's tokens.
    mediaList->UsePkcs11Module(key->ReadText(QStringLiteral("PKCS11 Module")).value_or(QString()));
    if (auto location = key->ReadText(QStringLiteral("Key Type Index")); location && !location->isEmpty()) {
        // A location the list filled at start does not offer may be a token's: the tokens are
        // listed first then.
        const auto find = [&] { return form.TypeIndexComboBox->findText(*location, Qt::MatchFixedString); };
        int index = find();
        if (index < 0 && mediaList->CompleteList())
            index = find();
        form.TypeIndexComboBox->setCurrentIndex(index);
    }
    if (auto interval = key->ReadNumber(QStringLiteral("Check Interval")))
        form.CheckIntervalEdit->setText(QString::number(*interval));
    if (auto file = key->ReadText(QStringLiteral("Key File Name")))
        form.KeyFileNameEdit->setText(*file);

    // Where the local endpoint listens, and which web pages may call it: set by hand in the file.
    state.HttpServerAddress = key->ReadText(QStringLiteral("HTTP Server Address")).value_or(QString());
    state.HttpServerAllowedOrigins
        = SplitOrigins(key->ReadText(QStringLiteral("HTTP Server Allowed Origins")).value_or(QString()));
    // The user's own time-stamping authorities and signature level (set by hand in the file; the
    // deployment's [signatures] section, when there is one, goes before them).
    state.UserTspServers = key->ReadText(QStringLiteral("TSP Servers")).value_or(QString());
    state.UserSignatureLevel = key->ReadText(QStringLiteral("Signature Level")).value_or(QString());

    state.HttpServerMode = false;
    state.SharedMode = false;
    state.KeyLocationFixed = false;
    ReadCommandLine();

    state.ServerErrorInterval = key->ValueExists(QStringLiteral("Server Error Interval"))
        ? key->ReadNumber(QStringLiteral("Server Error Interval")).value_or(state.ServerErrorInterval)
        : 60000;
    state.ResponseTimeout = key->ValueExists(QStringLiteral("Response Timeout"))
        ? key->ReadNumber(QStringLiteral("Response Timeout")).value_or(state.ResponseTimeout)
        : 360000;
    if (auto on = key->ReadNumber(QStringLiteral("File Exchange activated")))
        form.ActivateFileExchange->setChecked(*on != 0);
    if (auto on = key->ReadNumber(QStringLiteral("Use Proxy Server")))
        form.UseProxyServer->setChecked(*on != 0);
    if (auto name = key->ReadText(QStringLiteral("Proxy server name")))
        form.ProxyServerNameEdit->setText(*name);
    if (auto port = key->ReadText(QStringLiteral("Proxy server port")))
        form.ProxyServerPortEdit->setText(*port);
    if (auto address = key->ReadText(QStringLiteral("Connect user option")))
        form.ConnectStringEdit->setText(*address);

    if (state.SharedMode)
        ShowSharedUser();
    else
        ReadUsers(*key);
    mediaList->LocationChanged();
    ReportStoreProblem(
        key->Save() ? QString() : QStringLiteral("Не вдалося записати налаштування: ") + key->LastError());
}

void Settings::ShowSharedUser()
{
    state.CurrentUserIndex = 0;
    state.UserCount = 1;
    form.UserComboBox->clear();
    form.UserComboBox->addItem(SharedUserName);
    form.UserComboBox->setCurrentIndex(0);
    form.UserComboBox->setEditText(SharedUserName);
    state.UserPasswords[0].clear();
    form.UserComboBox->setEnabled(false);
    form.AddUserButton->setEnabled(false);
    form.RemoveUserButton->setEnabled(false);
}

void Settings::ReadUsers(RegistryKey& Key)
{
    if (!Key.ReadText(UserName(1)))
        Key.WriteText(UserName(1), form.UserComboBox->currentText());
    std::optional<std::int32_t> current = Key.ReadNumber(QStringLiteral("Current Device"));
    if (!current) {
        Key.WriteNumber(QStringLiteral("Current Device"), 0);
        current = 0;
    }

    // A password the settings file holds scrambled was written while no secret store could be
    // reached: it is the newer one, and moves to the secret store at the next save. The others are
    // looked up in the secret store; once a lookup fails, the store is closed for the rest too.
    std::optional<QString> lookupFailure;
    state.UserCount = 0;
    form.UserComboBox->clear();
    for (int n = 1; n <= MaxUsers; ++n) {
        const std::optional<QString> name = Key.ReadText(UserName(n));
        if (!name)
            break;
        if (!Key.ReadBinary(UserCache(n))) {
            if (auto plain = Key.ReadText(UserDevice(n))) {
                ScramblePassword(*plain);
                Key.WriteBinary(UserCache(n), CacheBufferBytes());
                Key.DeleteValue(UserDevice(n));
            }
        }
        QString password;
        if (auto cache = Key.ReadBinary(UserCache(n))) {
            CacheBufferFromBytes(*cache);
            password = UnscramblePassword();
        } else {
            ScramblePassword(QString());
            Key.WriteBinary(UserCache(n), CacheBufferBytes());
        }
        const auto slot = static_cast<std::size_t>(state.UserCount);
        state.UserSecretUnread[slot] = 0;
        if (password.isEmpty() && !lookupFailure) {
            const SecretLookup found = secrets->LookupPassword(n);
            if (found.Result == SecretLookup::Status::Found) {
                password = found.Password;
                storedSecrets[n] = found.Password;
            } else if (found.Result == SecretLookup::Status::NotFound) {
                storedSecrets[n] = QString();
            } else {
                lookupFailure = secrets->LastError();
            }
        }
        // Not known: the secret store may hold a password here that nothing may overwrite or delete.
        if (password.isEmpty() && lookupFailure)
            state.UserSecretUnread[slot] = n;
        form.UserComboBox->addItem(*name);
        state.UserPasswords[slot] = password;
        ++state.UserCount;
    }
    if (lookupFailure) {
        journal->WriteJournal(
            QStringLiteral("Паролі користувачів ключа не вдалося прочитати зі сховища паролів робочого "
                           "столу (%1). Збережені там паролі не змінюються; програма прочитає їх, щойно "
                           "сховище стане доступним.")
                .arg(*lookupFailure));
        // A locked keyring shows its own prompt; the lookups are asked again until it is open.
        secrets->RequestUnlock();
        if (!passwordRetry) {
            passwordRetry = std::make_unique<QTimer>();
            QObject::connect(passwordRetry.get(), &QTimer::timeout, passwordRetry.get(),
                [this] { RetryPasswordLookups(); });
        }
        passwordRetry->start(PasswordRetryMs);
    }
    // A stored user that is not in the list counts as the first one.
    state.CurrentUserIndex = (*current >= 0 && *current < state.UserCount) ? *current : 0;
    form.UserComboBox->setCurrentIndex(state.CurrentUserIndex);
    form.UserComboBox->setEditText(form.UserComboBox->itemText(state.CurrentUserIndex));
    form.PasswordEdit->setText(state.UserPasswords[static_cast<std::size_t>(state.CurrentUserIndex)]);
    if (state.UserCount == 50)
        form.AddUserButton->setEnabled(false);
}

void Settings::ReadCommandLine()
{
    const QStringList& words = arguments;
    if (words.isEmpty())
        return;
    if (words[0] == QLatin1String("HTTPSERVER")) {
        state.HttpServerMode = true;
        state.HttpServerPortWord = words.size() > 1 ? words[1] : QString();
        const std::optional<int> port = words.size() > 1 ? Decimal(words[1]) : std::nullopt;
        const int listenPort = port && *port >= 1 && *port <= 65535 ? *port : 80;
        form.ONButton->setEnabled(false);
        form.ActivateDataExchange->setEnabled(false);
        form.ActivateFileExchange->setEnabled(false);
        form.DataExchangeGroupBox->setEnabled(false);
        if (startEndpoint)
            startEndpoint(listenPort);
    } else if (words[0] == QLatin1String("SHAREDMODE")) {
        state.SharedMode = true;
    }

    QString typeWord;
    QString deviceWord;
    auto word = [&words](int Index) { return Index < words.size() ? words[Index] : QString(); };
    if (state.HttpServerMode && words.size() > 2) {
        typeWord = word(2);
        deviceWord = word(3);
    } else if (state.SharedMode && words.size() > 2) {
        typeWord = word(1);
        deviceWord = word(2);
    } else if (words.size() >= 2) {
        typeWord = word(0);
        deviceWord = word(1);
    }

    int type = -1;
    int device = -1;
    if (typeWord == QLatin1String("FILE")) {
        type = 0;
        device = 0;
    } else {
        static const QStringList mediaWords = { QStringLiteral("FLOPPY"), QStringLiteral("USB"),
            QStringLiteral("DVD"), QStringLiteral("HDD"), QStringLiteral("TOKEN") };
        const qsizetype index = mediaWords.indexOf(typeWord);
        if (index >= 0) {
            type = static_cast<int>(index) + 1;
            device = Decimal(deviceWord).value_or(-1);
        }
    }
    if (device > 0)
        --device;
    if (type < 0 || type > 24 || device < 0 || device > 9999)
        return;

    state.KeyLocationFixed = true;
    if (type == 0)
        form.KeyFileNameEdit->setText(deviceWord);
    if (type >= form.TypeIndexComboBox->count())
        mediaList->CompleteList();
    form.TypeIndexComboBox->setCurrentIndex(type < form.TypeIndexComboBox->count() ? type : -1);
    form.TypeIndexComboBox->setEnabled(false);
    form.ChoiseKeyFileBtn->setEnabled(false);
    form.RefreshListButton->setEnabled(false);
    if (type > 0)
        --type;
    state.FixedKeyMediaType = type;
    state.FixedKeyDevice = device;
    const QString caption = typeWord == QLatin1String("FILE")
        ? QStringLiteral("Розташування ключа задано під час запуску")
        : QStringLiteral("Розташування ключа задано під час запуску (Type=%1 , Device=%2)")
              .arg(type)
              .arg(device);
    form.GroupBox1->setTitle(caption);
    form.GroupBox1->setToolTip(caption);
    QPalette palette = form.GroupBox1->palette();
    palette.setColor(QPalette::WindowText, QColor(255, 0, 0));
    form.GroupBox1->setPalette(palette);
}

QString Settings::PasswordForCache(int Slot, const QString& Password, std::optional<bool>& Reachable)
{
    // The secret store keeps the password; the settings file then holds an empty one.
    auto known = storedSecrets.find(Slot);
    if (known != storedSecrets.end() && known->second == Password)
        return QString();
    if (!Reachable)
        Reachable = secrets->IsReachable();
    if (!*Reachable) {
        ReportScrambledOnly(secrets->LastError());
        return Password;
    }
    const bool done
        = Password.isEmpty() ? secrets->DeletePassword(Slot) : secrets->StorePassword(Slot, Password);
    if (!done) {
        ReportScrambledOnly(secrets->LastError());
        storedSecrets.erase(Slot);
        return Password;
    }
    storedSecrets[Slot] = Password;
    return QString();
}

bool Settings::AnyPasswordUnread() const
{
    for (int i = 0; i < state.UserCount; ++i) {
        if (state.UserSecretUnread[static_cast<std::size_t>(i)] != 0)
            return true;
    }
    return false;
}

bool Settings::SlotHoldsUnreadPassword(int Slot) const
{
    for (int i = 0; i < state.UserCount; ++i) {
        if (state.UserSecretUnread[static_cast<std::size_t>(i)] == Slot)
            return true;
    }
    return false;
}

void Settings::RetryPasswordLookups()
{
    if (!secrets || !AnyPasswordUnread()) {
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
        const SecretLookup found = secrets->LookupPassword(stored);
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
    if (currentUserGotOne && form.PasswordEdit->text().isEmpty())
        form.PasswordEdit->setText(state.UserPasswords[static_cast<std::size_t>(state.CurrentUserIndex)]);
    journal->WriteJournal(QStringLiteral("Паролі користувачів ключа прочитано зі сховища паролів."));
}

void Settings::WriteUsers(RegistryKey& Key)
{
    const int listed = form.UserComboBox->count();
    std::optional<bool> reachable; // asked once a save, and only when a password changed
    for (int i = 0; i < listed && i < MaxUsers; ++i) {
        const int n = i + 1;
        const auto slot = static_cast<std::size_t>(i);
        Key.WriteText(UserName(n), form.UserComboBox->itemText(i));
        const QString& password = state.UserPasswords[slot];
        QString cached;
        if (state.UserSecretUnread[slot] != 0 && password.isEmpty())
            cached = QString(); // the secret store keeps what it holds
        else if (SlotHoldsUnreadPassword(n))
            cached = password; // kept scrambled until the password the store holds there is read
        else
            cached = PasswordForCache(n, password, reachable);
        ScramblePassword(cached);
        Key.WriteBinary(UserCache(n), CacheBufferBytes());
    }
    for (int n = listed + 1; n <= MaxUsers; ++n) {
        Key.DeleteValue(UserName(n));
        Key.DeleteValue(UserCache(n));
        if (!SlotHoldsUnreadPassword(n) && storedSecrets.count(n) && !storedSecrets[n].isEmpty()
            && secrets->DeletePassword(n))
            storedSecrets.erase(n);
    }
}

void Settings::SaveSettings()
{
    if (state.SharedMode) {
        form.PasswordEdit->clear();
        state.UserPasswords[static_cast<std::size_t>(state.CurrentUserIndex)].clear();
    }
    if (!state.SharedMode && AnyPasswordUnread())
        RetryPasswordLookups();
    std::unique_ptr<RegistryKey> key = store->OpenKey(KeyPath, true);
    if (!key) {
        ReportStoreProblem(QStringLiteral("Налаштування не збережено: ") + store->LastError());
        return;
    }
    key->WriteText(QStringLiteral("Service Version"), QStringLiteral("02.06"));
    key->WriteText(QStringLiteral("Exchange Catalog 1"), form.ExchangeCatalogEdit->text());
    key->WriteNumber(
        QStringLiteral("Data Exchange activated"), form.ActivateDataExchange->isChecked() ? 1 : 0);
    key->WriteNumber(
        QStringLiteral("File Exchange activated"), form.ActivateFileExchange->isChecked() ? 1 : 0);
    key->WriteNumber(QStringLiteral("Use Proxy Server"), form.UseProxyServer->isChecked() ? 1 : 0);
    key->WriteText(QStringLiteral("Proxy server name"), form.ProxyServerNameEdit->text());
    key->WriteText(QStringLiteral("Proxy server port"), form.ProxyServerPortEdit->text());
    key->WriteNumber(QStringLiteral("Check Interval"), StrToIntOrZero(form.CheckIntervalEdit->text()));
    key->WriteText(QStringLiteral("Connect user option"), form.ConnectStringEdit->text());
    if (!state.KeyLocationFixed) {
        key->WriteText(QStringLiteral("Key Type Index"), form.TypeIndexComboBox->currentText());
        key->WriteText(QStringLiteral("Key File Name"), form.KeyFileNameEdit->text());
    }
    key->WriteNumber(QStringLiteral("Current Device"), state.CurrentUserIndex);
    key->WriteNumber(QStringLiteral("Server Error Interval"), state.ServerErrorInterval);
    key->WriteNumber(QStringLiteral("Response Timeout"), state.ResponseTimeout);
    if (!state.SharedMode)
        WriteUsers(*key);
    ReportStoreProblem(
        key->Save() ? QString() : QStringLiteral("Не вдалося записати налаштування: ") + key->LastError());
}
