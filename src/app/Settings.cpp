/*
 * Loads the settings at start and writes them back on save. A load reads the store in a fixed
 * order and applies the command line between two passes over the table of stored settings, so an
 * entry's read time decides which of the two wins. Values end up in the settings model or in the
 * service state, and saving walks the same table in the other direction. Store problems reach the
 * journal through one method that remembers the last text.
 */
#include "app/Settings.h"

#include "core/JournalSink.h"
#include "core/Numbers.h"
#include "core/ServiceState.h"
#include "core/SettingsModel.h"
#include "key/KeyMediaList.h"
#include "platform/registry/RegistryStore.h"
#include "platform/secret_store/SecretStore.h"

#include <QDir>
#include <QFile>

#include <sys/stat.h>

namespace {

const QString SharedUserName = QStringLiteral("Суспільний режим роботи");

// The origins of a list separated by blanks, commas or both.
QStringList SplitOrigins(const QString& List)
{
    QStringList origins;
    qsizetype start = -1;
    // The loop runs one step past the last character and counts that step as a separator, so the
    // final origin needs no code after the loop. From "a, b" it takes "a" at index 1, passes the
    // blank at 2 because no origin is open, and takes "b" at index 4, the end.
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

} // namespace

Settings::Settings(SettingsModel& Model, ServiceState& State, JournalSink& Log, KeyMediaList& MediaList,
    RegistryStore& Store, SecretStore& Secrets, QStringList Arguments)
    : model(Model)
    , state(State)
    , journal(&Log)
    , mediaList(&MediaList)
    , store(&Store)
    , commandLine(CommandLine::Parse(Arguments))
    , users(std::make_unique<KeyUserSecrets>(Model, State, Log, Secrets))
{
}

// Leaves the journal, the media list, the store and the users null. LoadSettings and SaveSettings
// as written here use those pointers, so a class built this way must override both.
Settings::Settings(SettingsModel& Model, ServiceState& State)
    : model(Model)
    , state(State)
{
}

Settings::~Settings() = default;

void Settings::FollowCheckInterval()
{
    if (pollInterval)
        pollInterval(model.CheckIntervalMs());
}

void Settings::RetryPasswordLookups()
{
    if (users)
        users->RetryPasswordLookups();
}

void Settings::ReportStoreProblem(const QString& Text)
{
    // Only a change of text is told. A good save passes an empty text, which is remembered without
    // a journal line, so the same problem is told again if it comes back later.
    if (Text == reportedStoreProblem)
        return;
    reportedStoreProblem = Text;
    if (!Text.isEmpty())
        journal->WriteJournal(Text);
}

void Settings::ReportSaved(RegistryKey& Key)
{
    ReportStoreProblem(
        Key.Save() ? QString() : QStringLiteral("Не вдалося записати налаштування: ") + Key.LastError());
}

void Settings::LoadSettings()
{
    std::unique_ptr<RegistryKey> key = store->OpenKey(KeyPath, true);
    if (key && !key->KeptAsidePath().isEmpty())
        journal->WriteJournal(QStringLiteral("Файл налаштувань не вдалося прочитати, його збережено як ")
            + key->KeptAsidePath() + QStringLiteral("; налаштування починаються з типових значень."));
    if (!key) {
        LoadWithoutStore();
        return;
    }
    LoadExchangeFolder(*key);
    // The PKCS#11 module for tokens (set by hand in the file) goes to the library before the stored
    // location is looked for, so that the list shows that module's tokens.
    mediaList->UsePkcs11Module(key->ReadText(HandSet::Pkcs11Module).value_or(QString()));
    LoadKeyLocation(*key);
    // These entries are read first so that the command line can replace them; those marked
    // AfterCommandLine are read once it has been applied and win where both set a value.
    LoadStoredValues(*key, StoredSetting::Read::BeforeCommandLine);
    // Goes before the command line: ReadCommandLine may start the endpoint at once, and the
    // address and allowed origins are then already in the state.
    LoadHandSetValues(*key);
    ReadCommandLine();
    LoadStoredValues(*key, StoredSetting::Read::AfterCommandLine);
    if (state.SharedMode)
        ShowSharedUser();
    else
        users->ReadUsers(*key);
    mediaList->LocationChanged();
    // The load ends with a save, so settings that cannot be written are reported at start and not
    // at the first change.
    ReportSaved(*key);
}

void Settings::LoadWithoutStore()
{
    ReportStoreProblem(QStringLiteral("Не вдалося відкрити налаштування: ") + store->LastError()
        + QStringLiteral(". Програма працює з типовими значеннями, і зміни налаштувань не зберігаються."));
    // Without stored settings the command line still chooses the mode and the key location.
    mediaList->UsePkcs11Module(QString());
    ReadCommandLine();
    if (state.SharedMode)
        ShowSharedUser();
    mediaList->LocationChanged();
}

// A stored folder is taken as it stands, even when it does not exist. Without one, the model's
// default folder is created if needed; when that fails, the setting is left empty and does not
// point at a missing folder.
void Settings::LoadExchangeFolder(RegistryKey& Key)
{
    const StoredSetting& entry = StoredSettingNamed(QStringLiteral("Exchange Catalog 1"));
    if (auto folder = Key.ReadText(entry.Name)) {
        model.Set(&SettingsValues::ExchangeFolder, *folder);
        return;
    }
    const QString path = model.Values().ExchangeFolder;
    if (QDir(path).exists())
        return;
    // The default folder is the user's own: nobody else may read requests in it.
    if (QDir().mkpath(path))
        ::chmod(QFile::encodeName(path).constData(), 0700);
    if (QDir(path).exists())
        journal->WriteJournal(QStringLiteral("Створено каталог обміну даними ") + path);
    else
        model.Set(&SettingsValues::ExchangeFolder, QString());
}

void Settings::LoadKeyLocation(RegistryKey& Key)
{
    const auto location = Key.ReadText(StoredSettingNamed(QStringLiteral("Key Type Index")).Name);
    if (!location || location->isEmpty())
        return;
    // A location the list filled at start does not offer may be a token's: the tokens are listed
    // first then.
    int index = model.FindLocation(*location);
    if (index < 0 && mediaList->CompleteList())
        index = model.FindLocation(*location);
    model.SelectLocation(index);
}

void Settings::LoadHandSetValues(RegistryKey& Key)
{
    // Where the local endpoint listens, and which web pages may call it: set by hand in the file.
    state.HttpServerAddress = Key.ReadText(HandSet::HttpServerAddress).value_or(QString());
    state.HttpServerAllowedOrigins
        = SplitOrigins(Key.ReadText(HandSet::HttpServerAllowedOrigins).value_or(QString()));
    // The user's own time-stamping authorities and signature level (set by hand in the file; the
    // deployment's [signatures] section, when there is one, goes before them).
    state.UserTspServers = Key.ReadText(HandSet::TspServers).value_or(QString());
    state.UserSignatureLevel = Key.ReadText(HandSet::SignatureLevel).value_or(QString());
}

// A value of the wrong type is ignored: the settings keep theirs, a number of the state its own.
// A number of the state that is not stored at all takes the table's default.
void Settings::LoadStoredValues(RegistryKey& Key, StoredSetting::Read When)
{
    for (const StoredSetting& entry : StoredSettings()) {
        if (entry.When != When)
            continue;
        // The member pointer in the entry says where the value lives: a text or flag of the
        // settings, or a number of the state. An entry of another kind is passed over here, and
        // WriteStoredValues writes its default.
        if (auto text = std::get_if<QString SettingsValues::*>(&entry.Value)) {
            if (entry.StoredAsNumber) {
                if (auto number = Key.ReadNumber(entry.Name))
                    model.Set(*text, QString::number(*number));
            } else if (auto value = Key.ReadText(entry.Name)) {
                model.Set(*text, *value);
            }
        } else if (auto flag = std::get_if<bool SettingsValues::*>(&entry.Value)) {
            if (auto number = Key.ReadNumber(entry.Name))
                model.Set(*flag, *number != 0);
        } else if (auto number = std::get_if<int ServiceState::*>(&entry.Value)) {
            state.** number = Key.ValueExists(entry.Name)
                ? Key.ReadNumber(entry.Name).value_or(state.**number)
                : entry.Default.toInt();
        }
    }
}

void Settings::ReadCommandLine()
{
    // Cleared first, so that a repeated load does not keep a mode from the one before.
    state.HttpServerMode = false;
    state.SharedMode = false;
    state.KeyLocationFixed = false;
    const CommandLine& line = commandLine;
    if (line.Endpoint) {
        state.HttpServerMode = true;
        state.HttpServerPortWord = line.PortWord;
        model.Set(&SettingsValues::EndpointMode, true);
        // The starter has to be set before the settings are loaded; without it the mode is noted
        // but nothing is started.
        if (startEndpoint)
            startEndpoint(line.ListenPort);
    } else if (line.Shared) {
        state.SharedMode = true;
    }
    if (!line.LocationFixed)
        return;

    state.KeyLocationFixed = true;
    if (line.LocationEntry == 0)
        model.Set(&SettingsValues::KeyFileName, line.KeyFile);
    // The list is completed only when the entry lies beyond it. With 4 locations and entry 6 it is
    // completed; if it then has 8, entry 6 is selected, and if it still has 4, -1 is.
    if (line.LocationEntry >= model.Values().KeyLocations.size())
        mediaList->CompleteList();
    model.SelectLocation(line.LocationEntry < model.Values().KeyLocations.size() ? line.LocationEntry : -1);
    state.FixedKeyMediaType = line.MediaType;
    state.FixedKeyDevice = line.Device;
    model.Set(&SettingsValues::FixedLocationCaption, line.Caption);
}

void Settings::ShowSharedUser()
{
    // State and model must agree on the one user: index 0 of a count of 1, with no password left
    // in that slot from an earlier user.
    state.CurrentUserIndex = 0;
    state.UserCount = 1;
    state.UserPasswords[0].clear();
    model.Update([](SettingsValues& v) {
        v.UserNames = QStringList { SharedUserName };
        v.ShownUser = 0;
        v.UserNameText = SharedUserName;
        v.UsersLocked = true;
    });
}

void Settings::WriteStoredValues(RegistryKey& Key)
{
    const SettingsValues& values = model.Values();
    for (const StoredSetting& entry : StoredSettings()) {
        // A location given on the command line holds for this run: the entries marked for it are
        // not written, and the store keeps what it had.
        if (entry.SkippedWhenLocationFixed && state.KeyLocationFixed)
            continue;
        if (auto text = std::get_if<QString SettingsValues::*>(&entry.Value)) {
            if (entry.StoredAsNumber)
                Key.WriteNumber(entry.Name, StrToIntOrZero(values.**text));
            else
                Key.WriteText(entry.Name, values.**text);
        } else if (auto flag = std::get_if<bool SettingsValues::*>(&entry.Value)) {
            Key.WriteNumber(entry.Name, values.**flag ? 1 : 0);
        } else if (auto number = std::get_if<int ServiceState::*>(&entry.Value)) {
            Key.WriteNumber(entry.Name, state.**number);
        } else {
            Key.WriteText(entry.Name, entry.Default);
        }
    }
}

void Settings::SaveSettings()
{
    // The shown password and the current user's slot are emptied before the store is opened, so
    // this happens even when the save then fails. WriteUsers is skipped in this mode, which leaves
    // the stored users untouched.
    if (state.SharedMode) {
        model.Set(&SettingsValues::PasswordText, QString());
        state.UserPasswords[static_cast<std::size_t>(state.CurrentUserIndex)].clear();
    }
    // Passwords that could not be read earlier are asked for once more before WriteUsers runs.
    if (!state.SharedMode && users->AnyPasswordUnread())
        users->RetryPasswordLookups();
    std::unique_ptr<RegistryKey> key = store->OpenKey(KeyPath, true);
    if (!key) {
        ReportStoreProblem(QStringLiteral("Налаштування не збережено: ") + store->LastError());
        return;
    }
    WriteStoredValues(*key);
    if (!state.SharedMode)
        users->WriteUsers(*key);
    ReportSaved(*key);
}
