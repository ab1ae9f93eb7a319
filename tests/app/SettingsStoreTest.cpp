// The stored settings, the command line and the key users' secrets on the settings model alone:
// no window and no Qt Widgets.

#include "app/Settings.h"
#include "core/ServiceState.h"
#include "core/SettingsModel.h"
#include "key/KeyMediaList.h"
#include "key/KeySession.h"
#include "platform/registry/RegFileStore.h"
#include "support/FakeViews.h"
#include "support/MemorySecretStore.h"
#include "support/QtPrinting.h"
#include "support/ScriptedDialogs.h"
#include "support/ScriptedSignatureLibrary.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

// The key list's view as the window gives it: the settings part of it on the model.
class ModelKeyView final : public KeyView {
public:
    explicit ModelKeyView(SettingsModel& Model)
        : model(Model)
    {
    }
    bool Verbose() const override { return model.Values().Verbose; }
    KeyLocation SelectedLocation() const override
    {
        const SettingsValues& v = model.Values();
        return { v.KeyLocationIndex, v.KeyLocationText, v.KeyFileName };
    }
    bool ShowLocationsRefilling() override { return false; }
    void ShowLocations(const QStringList& Entries, int Selected) override
    {
        model.SetLocations(Entries, Selected);
    }
    void ShowKeyFileControls(bool) override { }
    // Naming a file also selects entry 0, the key file's place in the list, so the name and the
    // selected location go together.
    void ShowKeyFile(const QString& FileName) override
    {
        model.Set(&SettingsValues::KeyFileName, FileName);
        model.SelectLocation(0);
    }
    QString PasswordText() const override { return model.Values().PasswordText; }
    void ShowPassword(const QString& Password) override
    {
        model.Set(&SettingsValues::PasswordText, Password);
    }
    // ShowUser sets the user and the password in one call, so the password already shown is passed
    // back to leave it unchanged.
    void SelectUser(int Index) override { model.ShowUser(Index, model.Values().PasswordText); }
    QString UserName() const override { return model.Values().UserNameText; }

private:
    SettingsModel& model;
};

// One run of the program's settings: the model, the state and the key list, on a settings folder
// and a secret store that outlive it.
struct SettingsRun {
    // Builds one run and loads its settings at once, so whatever a test wants found must be in the
    // store, the secrets and the library beforehand.
    SettingsRun(
        RegistryStore& Store, SecretStore& Secrets, SignatureLibrary& Library, const QStringList& Words)
        : session(Library)
        , mediaList(view, session, Library, journal, dialogs)
        , settings(model, *state, journal, mediaList, Store, Secrets, Words)
    {
        // Entry 0 has to stand for the key file before the media are added behind it, and the
        // stored location is found among the entries by its text, so the list must be complete
        // before LoadSettings runs.
        model.SetLocations({ QStringLiteral("Файл") }, 0);
        mediaList.FillAtStart();
        settings.LoadSettings();
    }

    SettingsModel model;
    std::unique_ptr<ServiceState> state = std::make_unique<ServiceState>();
    FakeJournal journal;
    ScriptedDialogs dialogs;
    // Stands after the model and before the media list because members are initialized in this
    // order: the view takes the first and is taken by the second.
    ModelKeyView view { model };
    KeySession session;
    KeyMediaList mediaList;
    Settings settings;
};

class SettingsStoreTest : public ::testing::Test {
public:
    // One media type with three devices gives four entries: 0 is the key file, 1 to 3 are (0,0)
    // Disk [a], (0,1) Disk [b] and (0,2) Disk [c].
    SettingsStoreTest() { library.MediaTypes = { { "Disk", { "a", "b", "c" } } }; }

    std::unique_ptr<SettingsRun> Start(const QStringList& Words = {})
    {
        return std::make_unique<SettingsRun>(store, secrets, library, Words);
    }
    std::unique_ptr<RegistryKey> Stored() { return store.OpenKey(Settings::KeyPath, true); }

    QTemporaryDir folder;
    RegFileStore store { folder.path() };
    MemorySecretStore secrets;
    ScriptedSignatureLibrary library;
};

TEST_F(SettingsStoreTest, EveryValueGoesFromTheModelToTheStoreAndBack)
{
    auto run = Start();
    SettingsModel& model = run->model;
    model.Update([](SettingsValues& v) {
        v.ExchangeFolder = QStringLiteral("/srv/exchange");
        v.FileExchangeOn = true;
        v.DataExchangeOn = true;
        v.UseProxy = true;
        v.ProxyName = QStringLiteral("proxy.local");
        v.ProxyPort = QStringLiteral("3128");
        v.CheckInterval = QStringLiteral("7000");
        v.AlternativeAddress = QStringLiteral("https://alt.example/x?");
        v.KeyFileName = QStringLiteral("/home/me/Ключ/Key-6.dat");
        v.UserNames = QStringList { QStringLiteral("Іван"), QStringLiteral("Петро") };
    });
    model.SelectLocation(2);
    // The state keeps its own count and current user beside the model's name list; they are set to
    // match the two names above.
    run->state->UserCount = 2;
    run->state->CurrentUserIndex = 1;
    run->state->UserPasswords[0] = QStringLiteral("пароль");
    run->settings.SaveSettings();

    auto key = Stored();
    using T = RegistryValueType;
    // The check interval is text in the model but a number in the store, and the key location is
    // kept as the entry's text, not as its index.
    const std::map<QString, T> types = { { "Exchange Catalog 1", T::Text },
        { "Data Exchange activated", T::Number }, { "File Exchange activated", T::Number },
        { "Check Interval", T::Number }, { "Key Type Index", T::Text }, { "Current Device", T::Number },
        { "User Name 2", T::Text }, { "User Cache Data 2", T::Binary } };
    for (const auto& [name, type] : types)
        EXPECT_EQ(key->ValueType(name), type) << name.toStdString();
    EXPECT_EQ(key->ReadText(QStringLiteral("Key Type Index")), QStringLiteral("(0,1) Disk [b]"));
    // The value keeps its full length of 101 four-byte words, 404 bytes, but holds nothing except
    // zeros.
    EXPECT_EQ(key->ReadBinary(QStringLiteral("User Cache Data 1")), QByteArray(404, '\0'))
        << "the secret store keeps the password";
    // Passwords are numbered from 1 in the secret store and from 0 in the state, so
    // UserPasswords[0] ends up under 1.
    EXPECT_EQ(secrets.Passwords[1], QStringLiteral("пароль"));

    // The new run is built before the assignment destroys the old one. From then on the reference
    // called model no longer refers to a living object, so the checks go through run again.
    run = Start();
    const SettingsValues& v = run->model.Values();
    EXPECT_EQ(v.ExchangeFolder, QStringLiteral("/srv/exchange"));
    EXPECT_TRUE(v.FileExchangeOn);
    EXPECT_FALSE(v.DataExchangeOn) << "the company exchange's switch is written, never read";
    EXPECT_TRUE(v.UseProxy);
    EXPECT_EQ(v.ProxyName, QStringLiteral("proxy.local"));
    EXPECT_EQ(v.ProxyPort, QStringLiteral("3128"));
    EXPECT_EQ(v.CheckInterval, QStringLiteral("7000"));
    EXPECT_EQ(run->model.CheckIntervalMs(), 7000);
    EXPECT_EQ(v.AlternativeAddress, QStringLiteral("https://alt.example/x?"));
    EXPECT_EQ(v.KeyFileName, QStringLiteral("/home/me/Ключ/Key-6.dat"));
    EXPECT_EQ(v.KeyLocationText, QStringLiteral("(0,1) Disk [b]"));
    EXPECT_EQ(v.UserNames, QStringList({ "Іван", "Петро" }));
    EXPECT_EQ(v.ShownUser, 1);
    EXPECT_EQ(v.UserNameText, QStringLiteral("Петро"));
    EXPECT_EQ(run->state->UserPasswords[0], QStringLiteral("пароль"));
    EXPECT_EQ(run->state->ServerErrorInterval, 60000) << "the default of a number not stored";
}

TEST_F(SettingsStoreTest, TheCommandLineLocksWhatItFixes)
{
    // The number counts from 1 and the device from 0, so USB 1 becomes type 1, device 0. The
    // selected entry is the type plus one, here 2, because entry 0 is the key file.
    auto run = Start({ "SHAREDMODE", "USB", "1" });
    const SettingsValues& v = run->model.Values();
    EXPECT_TRUE(run->state->SharedMode);
    EXPECT_TRUE(run->state->KeyLocationFixed);
    EXPECT_EQ(v.FixedLocationCaption,
        QStringLiteral("Розташування ключа задано під час запуску (Type=1 , Device=0)"));
    EXPECT_EQ(v.KeyLocationIndex, 2);
    EXPECT_TRUE(v.UsersLocked);
    EXPECT_EQ(v.UserNames, QStringList({ "Суспільний режим роботи" }));
    EXPECT_FALSE(v.EndpointMode);

    run->model.Set(&SettingsValues::PasswordText, QStringLiteral("typed"));
    run->settings.SaveSettings();
    EXPECT_TRUE(run->model.Values().PasswordText.isEmpty()) << "shared mode keeps no password";
    auto key = Stored();
    EXPECT_FALSE(key->ValueExists(QStringLiteral("Key Type Index")))
        << "a location fixed at start is not saved";
    EXPECT_FALSE(key->ValueExists(QStringLiteral("User Name 1")));

    int port = -1;
    // SettingsRun loads its settings in the constructor, too early to give it a starter. So this
    // run gets no words, and a second Settings on the same parts gets the words, then the starter,
    // and only then loads.
    run = std::make_unique<SettingsRun>(store, secrets, library, QStringList {});
    Settings endpoint(
        run->model, *run->state, run->journal, run->mediaList, store, secrets, { "HTTPSERVER", "8080" });
    endpoint.UseEndpointStarter([&port](int Port) { port = Port; });
    endpoint.LoadSettings();
    EXPECT_TRUE(run->model.Values().EndpointMode);
    EXPECT_EQ(port, 8080);
}

TEST(CommandLineTest, WordsGiveTheModeAndTheKeyLocation)
{
    struct Case {
        QStringList words;
        bool endpoint;
        int port;
        bool shared;
        bool fixed;
        int entry;
        int type;
        int device;
        const char* file;
    };
    // The entry is the type plus one, 0 for a key file, or -1 when nothing is fixed: FLOPPY 2
    // gives type 0, device 1, entry 1. The words are case-sensitive and 10001 is too large a
    // device number. 70000 is above the highest port, 65535, so the mode stays on with port 80.
    const Case cases[] = {
        { { "USB", "1" }, false, 80, false, true, 2, 1, 0, "" },
        { { "FLOPPY", "2" }, false, 80, false, true, 1, 0, 1, "" },
        { { "FILE", "/keys/Key-6.dat" }, false, 80, false, true, 0, 0, 0, "/keys/Key-6.dat" },
        { { "usb", "1" }, false, 80, false, false, -1, 0, 0, "" },
        { { "USB", "10001" }, false, 80, false, false, -1, 0, 0, "" },
        { { "HTTPSERVER", "8080", "USB", "2" }, true, 8080, false, true, 2, 1, 1, "" },
        { { "HTTPSERVER", "70000" }, true, 80, false, false, -1, 0, 0, "" },
        { { "SHAREDMODE", "USB" }, false, 80, true, false, -1, 0, 0, "" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.join(' ').toStdString());
        const CommandLine line = CommandLine::Parse(c.words);
        EXPECT_EQ(line.Endpoint, c.endpoint);
        EXPECT_EQ(line.ListenPort, c.port);
        EXPECT_EQ(line.Shared, c.shared);
        EXPECT_EQ(line.LocationFixed, c.fixed);
        EXPECT_EQ(line.LocationEntry, c.entry);
        // The type, device and file in the table count only for a fixed location; the zeros of the
        // other rows are not compared.
        if (c.fixed) {
            EXPECT_EQ(line.MediaType, c.type);
            EXPECT_EQ(line.Device, c.device);
            EXPECT_EQ(line.KeyFile, QString::fromUtf8(c.file));
        }
    }
}

TEST_F(SettingsStoreTest, ScramblingLeavesNoTraceOfALongerPassword)
{
    auto run = Start();
    KeyUserSecrets& settings = *run->settings.UserSecrets();
    // U+0416 does not fit in one byte, so the round trip also shows that whole UTF-16 units are
    // kept.
    settings.ScramblePassword(QString(100, QChar(0x0416)));
    EXPECT_EQ(settings.UnscramblePassword(), QString(100, QChar(0x0416)));
    settings.ScramblePassword(QStringLiteral("ab"));
    EXPECT_EQ(settings.UnscramblePassword(), QStringLiteral("ab"));
    // The short password takes words 0 and 1. Words 2 to 100 must have been cleared, or the tail
    // of the earlier hundred characters would stay in the buffer.
    for (int k = 2; k < 101; ++k)
        EXPECT_EQ(settings.UserCacheBuffer[k], 0u) << k;
    // The first character is XORed with 0x1B, so the letter a, 0x61, is kept as 0x7A.
    EXPECT_EQ(settings.UserCacheBuffer[0], static_cast<std::uint32_t>('a' ^ 0x1B));
}

} // namespace
