/*
 * Runs the assembled program against a settings file in the fixture's folder and checks what is
 * read, written and left alone. A test prepares the file with Store, builds a program with Start
 * and makes it read the settings with Show; the outcome is then looked up in the form, the state,
 * the journal and the file. The file and the secret store outlive one program, so a second Start
 * shows what was kept. Media types and the file's contents have to be in place before Show runs.
 */
#include "platform/secret_store/KeyringControl.h"

#include "platform/registry/RegFileStore.h"
#include "platform/secret_store/LibSecretStore.h"
#include "support/MemorySecretStore.h"
#include "support/ProgramFixture.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QGroupBox>

#include <sys/stat.h>

#include <map>

namespace {

class SettingsTest : public ProgramFixture {
public:
    // The program is built but not shown, so it has not read the settings yet. A test can still
    // prepare the file and call Show, or build a new program with other words.
    SettingsTest() { Start({}, true); }

    QString SettingsFile() const { return configFolder.filePath(QStringLiteral("Vesk/User_Quillmark.reg")); }
    std::unique_ptr<RegistryKey> Stored() { return settingsStore.OpenKey(Settings::KeyPath, true); }
    // Writes values into the settings file before the program starts.
    void Store(const std::function<void(RegistryKey&)>& Write)
    {
        auto key = Stored();
        Write(*key);
        // A fatal assertion returns only from the function it stands in, so a failed save marks
        // the test as failed but does not end the test's body.
        ASSERT_TRUE(key->Save());
    }
    void StartWith(const QStringList& Words)
    {
        Start(Words, true);
        Show();
    }
    QString Password(int Index) const
    {
        return program->State().UserPasswords[static_cast<std::size_t>(Index)];
    }
    // Gives the bytes a scrambled password has in the file, by letting the running program
    // scramble it and copying its buffer. It needs a living program and overwrites the buffer that
    // program works with.
    QByteArray Scrambled(const QString& Password)
    {
        program->Stored().UserSecrets()->ScramblePassword(Password);
        // Each of the 101 words goes out as four bytes, lowest byte first: 0x5A becomes 5A 00 00
        // 00. Together that makes 404 bytes.
        QByteArray bytes(404, '\0');
        for (int k = 0; k < 101; ++k)
            for (int b = 0; b < 4; ++b)
                bytes[k * 4 + b] = static_cast<char>(
                    (program->Stored().UserSecrets()->UserCacheBuffer[k] >> (8 * b)) & 0xFF);
        return bytes;
    }
};

// One row: the words given at start and what they must lead to. Without a fixed location the type,
// device and caption are not compared.
struct CommandLine {
    const char* name;
    QStringList words;
    bool fixed;
    int type;
    int device;
    const char* caption;
    bool httpServer;
    bool shared;
};

class CommandLineTest : public SettingsTest, public ::testing::WithParamInterface<CommandLine> { };

const QString FixedCaption = QStringLiteral("Розташування ключа задано під час запуску");

// The device is the number less one, and 0 is taken like 1, so both give device 0. The highest
// number accepted is 10000, device 9999; a larger, negative, missing or non-numeric one fixes
// nothing. A key file's caption has no type or device, and a mode word may stand before the
// location words.
const CommandLine CommandLines[] = {
    { "Usb1", { "USB", "1" }, true, 1, 0, "Розташування ключа задано під час запуску (Type=1 , Device=0)",
        false, false },
    { "Usb0", { "USB", "0" }, true, 1, 0, "Розташування ключа задано під час запуску (Type=1 , Device=0)",
        false, false },
    { "Floppy2", { "FLOPPY", "2" }, true, 0, 1,
        "Розташування ключа задано під час запуску (Type=0 , Device=1)", false, false },
    { "Hdd3", { "HDD", "3" }, true, 3, 2, "Розташування ключа задано під час запуску (Type=3 , Device=2)",
        false, false },
    { "UsbWithoutNumber", { "USB" }, false, 0, 0, nullptr, false, false },
    { "UsbNotANumber", { "USB", "x" }, false, 0, 0, nullptr, false, false },
    { "LowerCase", { "usb", "1" }, false, 0, 0, nullptr, false, false },
    { "Usb10000", { "USB", "10000" }, true, 1, 9999,
        "Розташування ключа задано під час запуску (Type=1 , Device=9999)", false, false },
    { "Usb10001", { "USB", "10001" }, false, 0, 0, nullptr, false, false },
    { "UsbNegative", { "USB", "-3" }, false, 0, 0, nullptr, false, false },
    { "File", { "FILE", "/keys/Key-6.dat" }, true, 0, 0, "Розташування ключа задано під час запуску", false,
        false },
    { "FileAlone", { "FILE" }, false, 0, 0, nullptr, false, false },
    { "HttpServer", { "HTTPSERVER" }, false, 0, 0, nullptr, true, false },
    { "HttpServerPortUsb2", { "HTTPSERVER", "8080", "USB", "2" }, true, 1, 1,
        "Розташування ключа задано під час запуску (Type=1 , Device=1)", true, false },
    { "HttpServerPortOnly", { "HTTPSERVER", "8080" }, false, 0, 0, nullptr, true, false },
    { "Shared", { "SHAREDMODE" }, false, 0, 0, nullptr, false, true },
    { "SharedUsb1", { "SHAREDMODE", "USB", "1" }, true, 1, 0,
        "Розташування ключа задано під час запуску (Type=1 , Device=0)", false, true },
    { "SharedUsbOnly", { "SHAREDMODE", "USB" }, false, 0, 0, nullptr, false, true },
    { "UnknownWord", { "CARD", "1" }, false, 0, 0, nullptr, false, false },
};

TEST_P(CommandLineTest, FixesTheModeAndTheKeyLocation)
{
    const CommandLine& c = GetParam();
    // Five devices make entries 1 to 5 behind the key file's entry 0, enough for the highest entry
    // the table selects, 4 for HDD.
    library.MediaTypes = { { "Disk", { "a", "b", "c", "d", "e" } } };
    StartWith(c.words);
    EXPECT_EQ(State().KeyLocationFixed, c.fixed);
    EXPECT_EQ(State().HttpServerMode, c.httpServer);
    EXPECT_EQ(State().SharedMode, c.shared);
    EXPECT_EQ(Form().TypeIndexComboBox->isEnabled(), !c.fixed);
    EXPECT_EQ(Form().RefreshListButton->isEnabled(), !c.fixed);
    EXPECT_EQ(Form().ChoiseKeyFileBtn->isEnabled(), !c.fixed);
    if (c.fixed) {
        EXPECT_EQ(State().FixedKeyMediaType, c.type);
        EXPECT_EQ(State().FixedKeyDevice, c.device);
        EXPECT_EQ(Form().GroupBox1->title(), QString::fromUtf8(c.caption));
        EXPECT_EQ(Form().GroupBox1->toolTip(), QString::fromUtf8(c.caption));
        EXPECT_EQ(Form().GroupBox1->palette().color(QPalette::WindowText), QColor(255, 0, 0));
        // FILE and FLOPPY rows both have type 0, so the word has to tell them apart: FILE selects
        // entry 0, FLOPPY entry 0 + 1.
        const bool file = c.words.contains(QStringLiteral("FILE"));
        EXPECT_EQ(Form().TypeIndexComboBox->currentIndex(), file ? 0 : c.type + 1);
        if (file) {
            EXPECT_EQ(Form().KeyFileNameEdit->text(), QStringLiteral("/keys/Key-6.dat"));
        }
    } else {
        EXPECT_EQ(Form().GroupBox1->title(), QStringLiteral("Розташування носія електронного ключа"));
    }
    // The endpoint mode takes the start button and the exchange controls away whether or not a key
    // location is fixed as well.
    EXPECT_EQ(Form().ONButton->isEnabled(), !c.httpServer);
    EXPECT_EQ(Form().DataExchangeGroupBox->isEnabled(), !c.httpServer);
    EXPECT_EQ(Form().ActivateFileExchange->isEnabled(), !c.httpServer);
}

// The row's name becomes the last part of the test's name, so it must be unique and hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Words, CommandLineTest, ::testing::ValuesIn(CommandLines),
    [](const ::testing::TestParamInfo<CommandLine>& row) { return std::string(row.param.name); });

TEST_F(SettingsTest, EndpointPortWordIsKeptAsTyped)
{
    struct Case {
        QStringList words;
        const char* portWord;
        int port;
    };
    // A word that is no usable port, such as x, 0 or 70000, still leaves the mode on: the state
    // keeps the word itself, and the starter gets 80.
    const Case cases[] = {
        { { "HTTPSERVER" }, "", 80 },
        { { "HTTPSERVER", "8080" }, "8080", 8080 },
        { { "HTTPSERVER", "x" }, "x", 80 },
        { { "HTTPSERVER", "0" }, "0", 80 },
        { { "HTTPSERVER", "70000" }, "70000", 80 },
    };
    for (const Case& c : cases) {
        Start(c.words, true);
        int port = -1;
        // The starter is called while Show runs, so it has to be handed over between Start and
        // Show. The -1 set above would remain if it were not called.
        program->Stored().UseEndpointStarter([&port](int Port) { port = Port; });
        Show();
        EXPECT_EQ(State().HttpServerPortWord, QString::fromUtf8(c.portWord));
        EXPECT_EQ(port, c.port);
        EXPECT_EQ(Form().CurrentStateLabel->text(), QStringLiteral("КЛЮЧ НЕДОСТУПНИЙ"));
        EXPECT_EQ(Form().ONButton->text(), QStringLiteral("AUTO"));
    }
}

TEST_F(SettingsTest, AllowedOriginsAreSeparatedByBlanksCommasOrBoth)
{
    // The text has a blank in front, a comma with a blank, a tab, two commas in a row and a line
    // break at the end; none of them may leave an empty entry in the list.
    Store([](RegistryKey& key) {
        key.WriteText(QStringLiteral("HTTP Server Allowed Origins"),
            QStringLiteral(" https://a.example, https://b.example\thttp://c.example:8080,,\n"));
    });
    Start({}, true);
    Show();
    EXPECT_EQ(State().HttpServerAllowedOrigins,
        QStringList({ "https://a.example", "https://b.example", "http://c.example:8080" }));
}

TEST_F(SettingsTest, FirstStartCreatesTheUserAndTheExchangeFolder)
{
    const QString folder = configFolder.filePath(QStringLiteral("home/DataExchange"));
    Form().ExchangeCatalogEdit->setText(folder);
    Show();
    EXPECT_TRUE(QDir(folder).exists());
    struct stat info { };
    ASSERT_EQ(::stat(QFile::encodeName(folder).constData(), &info), 0);
    // The mask drops the file type bits; 0700 leaves the folder to its owner alone, with nothing
    // for the group or others.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    EXPECT_TRUE(JournalMessages().contains(QStringLiteral("Створено каталог обміну даними ") + folder));
    auto key = Stored();
    EXPECT_EQ(key->ReadText(QStringLiteral("User Name 1")), QStringLiteral("Користувач 1"));
    EXPECT_EQ(key->ReadNumber(QStringLiteral("Current Device")), 0);
    // A user without a password still gets a value of full length, 404 zero bytes.
    EXPECT_EQ(key->ReadBinary(QStringLiteral("User Cache Data 1")), QByteArray(404, '\0'));
    EXPECT_EQ(State().UserCount, 1);
    EXPECT_EQ(State().ServerErrorInterval, 60000);
}

TEST_F(SettingsTest, EveryValueIsWrittenAndReadBackWithItsType)
{
    library.MediaTypes = { { "Disk", { "a", "b", "c" } } };
    Show();
    Form().TypeIndexComboBox->setCurrentIndex(2); // not the list's first entry
    Form().ExchangeCatalogEdit->setText(QStringLiteral("/srv/exchange"));
    Form().ActivateFileExchange->setChecked(true);
    Form().UseProxyServer->setChecked(true);
    Form().ProxyServerNameEdit->setText(QStringLiteral("proxy.local"));
    Form().ProxyServerPortEdit->setText(QStringLiteral("3128"));
    Form().CheckIntervalEdit->setText(QStringLiteral("7000"));
    Form().ConnectStringEdit->setText(QStringLiteral("https://alt.example/x?"));
    Form().KeyFileNameEdit->setText(QStringLiteral("/home/me/Ключ/Key-6.dat"));
    State().ServerErrorInterval = 1234;
    Form().UserComboBox->setItemText(0, QStringLiteral("Іван"));
    State().UserPasswords[0] = QStringLiteral("пароль \"1\"");
    // The added user becomes the current one, which is why index 1 and its password are expected
    // after the restart.
    program->Users().AddUser();
    State().UserPasswords[1] = QString(100, QLatin1Char('p'));
    program->Stored().SaveSettings();

    auto key = Stored();
    using T = RegistryValueType;
    // Switches, intervals and the user index are numbers; names, the proxy's port and the key
    // location are text; only the cache data is binary. The type matters because a value stored
    // with the wrong one is ignored at the next start.
    const std::map<QString, T> types = { { "Service Version", T::Text }, { "Exchange Catalog 1", T::Text },
        { "Data Exchange activated", T::Number }, { "File Exchange activated", T::Number },
        { "Use Proxy Server", T::Number }, { "Proxy server name", T::Text }, { "Proxy server port", T::Text },
        { "Check Interval", T::Number }, { "Connect user option", T::Text }, { "Key Type Index", T::Text },
        { "Key File Name", T::Text }, { "Current Device", T::Number }, { "Server Error Interval", T::Number },
        { "Response Timeout", T::Number }, { "User Name 1", T::Text }, { "User Cache Data 1", T::Binary },
        { "User Name 2", T::Text }, { "User Cache Data 2", T::Binary } };
    for (const auto& [name, type] : types)
        EXPECT_EQ(key->ValueType(name), type) << name.toStdString();
    EXPECT_EQ(key->ReadText(QStringLiteral("Service Version")), QStringLiteral("02.06"));
    EXPECT_EQ(key->ReadNumber(QStringLiteral("Check Interval")), 7000);
    EXPECT_EQ(key->ReadText(QStringLiteral("Key Type Index")), QStringLiteral("(0,1) Disk [b]"));
    EXPECT_EQ(key->ReadBinary(QStringLiteral("User Cache Data 2"))->size(), 404);

    Start({}, true);
    Show();
    EXPECT_EQ(Form().ExchangeCatalogEdit->text(), QStringLiteral("/srv/exchange"));
    EXPECT_TRUE(Form().ActivateFileExchange->isChecked());
    EXPECT_TRUE(Form().UseProxyServer->isChecked());
    EXPECT_EQ(Form().ProxyServerNameEdit->text(), QStringLiteral("proxy.local"));
    EXPECT_EQ(Form().ProxyServerPortEdit->text(), QStringLiteral("3128"));
    EXPECT_EQ(Form().CheckIntervalEdit->text(), QStringLiteral("7000"));
    EXPECT_EQ(Form().CommandTimer->Interval(), 7000);
    EXPECT_EQ(Form().ConnectStringEdit->text(), QStringLiteral("https://alt.example/x?"));
    EXPECT_EQ(program->Exchange().AlternativeAddress(), QStringLiteral("https://alt.example/x?"))
        << "the exchange takes the stored address";
    EXPECT_EQ(Form().KeyFileNameEdit->text(), QStringLiteral("/home/me/Ключ/Key-6.dat"));
    EXPECT_EQ(Form().TypeIndexComboBox->currentText(), QStringLiteral("(0,1) Disk [b]"));
    EXPECT_EQ(State().ServerErrorInterval, 1234);
    EXPECT_EQ(State().UserCount, 2);
    EXPECT_EQ(State().CurrentUserIndex, 1);
    EXPECT_EQ(Form().UserComboBox->itemText(0), QStringLiteral("Іван"));
    EXPECT_EQ(Password(0), QStringLiteral("пароль \"1\""));
    EXPECT_EQ(Password(1), QString(100, QLatin1Char('p')));
    EXPECT_EQ(Form().PasswordEdit->text(), Password(1));
    // The switch read from the file also has to start the exchange timer, without a click from the
    // user.
    EXPECT_TRUE(Form().FileExchangeTimer->Enabled());
}

TEST_F(SettingsTest, TheStoredKeyLocationIsFoundWithoutRegardToLetterCase)
{
    library.MediaTypes = { { "Disk", { "usb-a", "usb-b" } } };
    // Only the letter case differs in the first two rows: (0,1) DISK [USB-B] finds (0,1) Disk
    // [usb-b], which is entry 2, behind the key file and (0,0).
    const struct {
        const char* stored;
        int selected;
    } cases[] = {
        { "(0,1) DISK [USB-B]", 2 }, { "(0,0) disk [usb-a]", 1 },
        { "(0,5) Disk [gone]", -1 }, // no longer offered: nothing selected
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        Store([&c](RegistryKey& key) {
            key.WriteText(QStringLiteral("Key Type Index"), QString::fromUtf8(c.stored));
        });
        Start({}, true);
        Show();
        EXPECT_EQ(Form().TypeIndexComboBox->currentIndex(), c.selected);
        // The file name field belongs to entry 0 alone, so it is hidden for a medium and also when
        // nothing is selected.
        EXPECT_EQ(Form().KeyFileNameEdit->isVisible(), c.selected == 0);
    }
}

TEST_F(SettingsTest, ValuesOfTheWrongTypeAndOutsideTheListAreIgnored)
{
    library.InitializeStarts = false; // no key read, so no user trial changes the selection
    // Texts stand where numbers are expected and the reverse. User 3 is missing, so reading the
    // users ends after 2 and user 4 is left out; the current index 7 lies outside those two and
    // falls back to 0.
    Store([](RegistryKey& key) {
        key.WriteText(QStringLiteral("Check Interval"), QStringLiteral("9000"));
        key.WriteText(QStringLiteral("Server Error Interval"), QStringLiteral("1"));
        key.WriteText(QStringLiteral("File Exchange activated"), QStringLiteral("1"));
        key.WriteNumber(QStringLiteral("Key File Name"), 5);
        key.WriteNumber(QStringLiteral("Current Device"), 7);
        key.WriteText(QStringLiteral("User Name 1"), QStringLiteral("A"));
        key.WriteText(QStringLiteral("User Name 2"), QStringLiteral("B"));
        key.WriteText(QStringLiteral("User Name 4"), QStringLiteral("D"));
        key.WriteBinary(QStringLiteral("User Cache Data 4"), QByteArray(404, '\x01'));
        // The explicit length keeps the zero bytes, at which a plain C string would end. The first
        // word is 5A 00 00 00, and 0x5A XOR 0x1B is 0x41, the letter A. The second has only its
        // lowest byte, and 0x2A XOR 0x1B is 0x31, the digit 1.
        key.WriteBinary(
            QStringLiteral("User Cache Data 2"), QByteArray("\x5a\x00\x00\x00\x2a", 5)); // cut short
    });
    Show();
    EXPECT_EQ(Form().CheckIntervalEdit->text(), QStringLiteral("5000"));
    // A missing value gives 60000, as the test of the first start shows; one of the wrong type
    // does not bring that default in.
    EXPECT_EQ(State().ServerErrorInterval, 0) << "a value of the wrong type leaves the initial 0";
    EXPECT_FALSE(Form().ActivateFileExchange->isChecked());
    EXPECT_TRUE(Form().KeyFileNameEdit->text().isEmpty());
    EXPECT_EQ(State().UserCount, 2);
    EXPECT_EQ(State().CurrentUserIndex, 0);
    EXPECT_EQ(Password(1), QStringLiteral("A1")) << "0x5a and 0x2a unscrambled, the rest read as zero";

    // Saving replaces the mistyped interval with a number and removes what is stored for users
    // beyond the count, here the leftovers of user 4.
    program->Stored().SaveSettings();
    auto key = Stored();
    EXPECT_FALSE(key->ValueExists(QStringLiteral("User Name 4")));
    EXPECT_FALSE(key->ValueExists(QStringLiteral("User Cache Data 4")));
    EXPECT_EQ(key->ReadNumber(QStringLiteral("Check Interval")), 5000);
}

TEST_F(SettingsTest, AnOldPlainPasswordIsScrambledOnce)
{
    Store([](RegistryKey& key) {
        key.WriteText(QStringLiteral("User Name 1"), QStringLiteral("A"));
        key.WriteText(QStringLiteral("User Device 1"), QStringLiteral("старий"));
    });
    Show();
    EXPECT_EQ(Password(0), QStringLiteral("старий"));
    // No save has been called: reading alone must take the plain text over, delete it and write
    // the scrambled bytes.
    auto key = Stored();
    EXPECT_FALSE(key->ValueExists(QStringLiteral("User Device 1")));
    EXPECT_EQ(key->ReadBinary(QStringLiteral("User Cache Data 1")), Scrambled(QStringLiteral("старий")));
}

TEST_F(SettingsTest, AnUnreadableFileIsKeptAsideAndTheDefaultsApply)
{
    // The program has only been built so far, so the folder may not exist yet, and QFile does not
    // create it.
    QDir().mkpath(QFileInfo(SettingsFile()).path());
    QFile garbage(SettingsFile());
    ASSERT_TRUE(garbage.open(QIODevice::WriteOnly));
    garbage.write("\x01\x02 not a settings file \xff");
    garbage.close();
    StartWith({ "USB", "1" });
    // The pattern asks for a dot and more after .reg, so it finds the copy set aside and not the
    // settings file itself.
    const QStringList kept = QDir(QFileInfo(SettingsFile()).path()).entryList({ "User_Quillmark.reg.*" });
    ASSERT_EQ(kept.size(), 1);
    QFile keptFile(QFileInfo(SettingsFile()).path() + QLatin1Char('/') + kept.first());
    ASSERT_TRUE(keptFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(keptFile.readAll(), QByteArray("\x01\x02 not a settings file \xff"));
    EXPECT_TRUE(
        JournalMessages().first().startsWith(QStringLiteral("Файл налаштувань не вдалося прочитати")));
    EXPECT_TRUE(State().KeyLocationFixed);
}

TEST_F(SettingsTest, SettingsThatCannotBeOpenedAreReportedAndTheCommandLineStillChooses)
{
    // Each row puts something else where the settings file belongs and gives the reason the
    // journal must name. A blocking open of a pipe with no writer would wait without end, so a
    // program that simply opened it would hang here.
    const struct {
        const char* what;
        std::function<void(const QString&)> put;
        const char* reason;
    } cases[] = {
        { "a folder", [](const QString& Path) { QDir().mkpath(Path); }, "на місці файлу стоїть каталог" },
        { "a pipe", [](const QString& Path) { ::mkfifo(QFile::encodeName(Path).constData(), 0600); },
            "на місці файлу стоїть не звичайний файл" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Removes what the previous round put there; the path must be free before the next
        // obstacle is created.
        QDir(QFileInfo(SettingsFile()).path()).removeRecursively();
        QDir().mkpath(QFileInfo(SettingsFile()).path());
        c.put(SettingsFile());
        StartWith({ "SHAREDMODE", "USB", "1" });
        EXPECT_TRUE(State().SharedMode);
        EXPECT_TRUE(State().KeyLocationFixed);
        // Shared mode whole: one fixed user, the user list closed.
        EXPECT_EQ(Form().UserComboBox->count(), 1);
        EXPECT_EQ(Form().UserComboBox->currentText(), QStringLiteral("Суспільний режим роботи"));
        EXPECT_FALSE(Form().UserComboBox->isEnabled());
        EXPECT_FALSE(Form().AddUserButton->isEnabled());
        EXPECT_FALSE(Form().RemoveUserButton->isEnabled());
        EXPECT_EQ(State().UserCount, 1);

        const QStringList opened
            = JournalMessages().filter(QStringLiteral("Не вдалося відкрити налаштування: "));
        ASSERT_EQ(opened.size(), 1) << JournalMessages().join('\n').toStdString();
        EXPECT_TRUE(opened[0].contains(QString::fromUtf8(c.reason))) << opened[0].toStdString();
        EXPECT_TRUE(opened[0].contains(SettingsFile()));

        // Every save fails; the journal says so once, with the reason.
        program->Stored().SaveSettings();
        program->Stored().SaveSettings();
        const QStringList saved = JournalMessages().filter(QStringLiteral("Налаштування не збережено: "));
        ASSERT_EQ(saved.size(), 1);
        EXPECT_TRUE(saved[0].contains(QString::fromUtf8(c.reason)));
        EXPECT_FALSE(QFileInfo(SettingsFile()).isFile()) << "what stood there was replaced";
    }
}

TEST_F(SettingsTest, SharedModeNeitherReadsNorChangesTheUsers)
{
    // Scrambled needs a living program; at this point it is the one built in the fixture's
    // constructor.
    Store([this](RegistryKey& key) {
        key.WriteText(QStringLiteral("User Name 1"), QStringLiteral("A"));
        key.WriteBinary(QStringLiteral("User Cache Data 1"), Scrambled(QStringLiteral("secret")));
        key.WriteText(QStringLiteral("User Name 2"), QStringLiteral("B"));
        key.WriteNumber(QStringLiteral("Current Device"), 1);
    });
    StartWith({ "SHAREDMODE" });
    EXPECT_EQ(Form().UserComboBox->count(), 1);
    EXPECT_EQ(Form().UserComboBox->currentText(), QStringLiteral("Суспільний режим роботи"));
    EXPECT_FALSE(Form().UserComboBox->isEnabled());
    EXPECT_FALSE(Form().AddUserButton->isEnabled());
    EXPECT_FALSE(Form().RemoveUserButton->isEnabled());
    EXPECT_TRUE(Form().PasswordEdit->text().isEmpty());

    Form().PasswordEdit->setText(QStringLiteral("typed"));
    // Outside shared mode this call takes the typed password into the state. Here the password
    // must be gone from both the field and the state after the save.
    program->Users().KeepPassword();
    program->Stored().SaveSettings();
    EXPECT_TRUE(Form().PasswordEdit->text().isEmpty());
    EXPECT_TRUE(Password(0).isEmpty());
    auto key = Stored();
    // A save for the single shared user could overwrite user 1 or delete user 2, so both are
    // compared with what was written at the start.
    EXPECT_EQ(key->ReadText(QStringLiteral("User Name 1")), QStringLiteral("A"));
    EXPECT_EQ(key->ReadBinary(QStringLiteral("User Cache Data 1")), Scrambled(QStringLiteral("secret")));
    EXPECT_EQ(key->ReadText(QStringLiteral("User Name 2")), QStringLiteral("B"));
    EXPECT_EQ(key->ReadNumber(QStringLiteral("Current Device")), 0) << "the shared user is written";
}

TEST_F(SettingsTest, AFixedLocationLeavesTheStoredOneAlone)
{
    // The stored path differs from the one in the words, so a save that took the fixed location
    // over would show.
    Store([](RegistryKey& key) {
        key.WriteText(QStringLiteral("Key Type Index"), QStringLiteral("файл"));
        key.WriteText(QStringLiteral("Key File Name"), QStringLiteral("/stored/Key-6.dat"));
    });
    StartWith({ "FILE", "/given/Key-6.dat" });
    Form().close();
    auto key = Stored();
    EXPECT_EQ(key->ReadText(QStringLiteral("Key Type Index")), QStringLiteral("файл"));
    EXPECT_EQ(key->ReadText(QStringLiteral("Key File Name")), QStringLiteral("/stored/Key-6.dat"));
}

TEST_F(SettingsTest, PasswordsGoToTheSecretStoreWhenThereIsOne)
{
    MemorySecretStore memory;
    secretStore = &memory;
    Store([this](RegistryKey& key) {
        key.WriteText(QStringLiteral("User Name 1"), QStringLiteral("A"));
        key.WriteBinary(QStringLiteral("User Cache Data 1"), Scrambled(QStringLiteral("from the file")));
        key.WriteText(QStringLiteral("User Name 2"), QStringLiteral("B"));
    });
    // User 1 has a password only in the file and user 2 only in the secret store, so one start
    // covers both ways of reading.
    memory.Passwords[2] = QStringLiteral("from the store");
    StartWith({});
    EXPECT_EQ(Password(0), QStringLiteral("from the file"));
    EXPECT_EQ(Password(1), QStringLiteral("from the store"));

    program->Stored().SaveSettings();
    EXPECT_EQ(memory.Passwords[1], QStringLiteral("from the file"))
        << "a scrambled password moves to the store";
    auto key = Stored();
    EXPECT_EQ(key->ReadBinary(QStringLiteral("User Cache Data 1")), QByteArray(404, '\0'));
    EXPECT_EQ(key->ReadBinary(QStringLiteral("User Cache Data 2")), QByteArray(404, '\0'));
    const int writes = memory.Writes;
    program->Stored().SaveSettings();
    EXPECT_EQ(memory.Writes, writes) << "unchanged passwords are not written again";

    // With the store out of reach a changed password has to go elsewhere: it is kept scrambled in
    // the settings. Two saves follow, but the journal is to mention it once.
    memory.Reachable = false;
    State().UserPasswords[1] = QStringLiteral("new");
    program->Stored().SaveSettings();
    program->Stored().SaveSettings();
    EXPECT_EQ(Stored()->ReadBinary(QStringLiteral("User Cache Data 2")), Scrambled(QStringLiteral("new")));
    EXPECT_EQ(
        JournalMessages().filter(QStringLiteral("лише в налаштуваннях у замаскованому вигляді")).size(), 1);
    // The local store is destroyed when this body ends, before the fixture is. The program must be
    // gone by then, so it is released here and the pointer turned back to the fixture's own store.
    secretStore = &noSecretStore;
    program.reset();
}

// A keyring that is locked (or does not answer) while the settings are read.
class LockedSecretStoreTest : public SettingsTest {
public:
    LockedSecretStoreTest()
    {
        library.InitializeStarts = false; // no key read, so no user trial moves the selection
        secretStore = &memory;
        Store([](RegistryKey& key) {
            // The last character of the value's name serves as the user's name, so the users are
            // called 1, 2 and 3.
            for (const char* name : { "User Name 1", "User Name 2", "User Name 3" })
                key.WriteText(QString::fromLatin1(name), QString::fromLatin1(name).right(1));
        });
        memory.Passwords = { { 1, QStringLiteral("перший") }, { 2, QStringLiteral("другий") },
            { 3, QStringLiteral("третій") } };
        // The store is closed after the passwords are put in and before the program starts, so the
        // first reading fails for users who do have passwords.
        memory.Reachable = false;
        StartWith({});
    }
    // A destructor's body runs before the members are destroyed, so the program is gone before
    // memory, the store it uses.
    ~LockedSecretStoreTest() override
    {
        program.reset();
        secretStore = &noSecretStore;
    }
    QStringList Unread() const
    {
        return JournalMessages().filter(QStringLiteral("не вдалося прочитати зі сховища паролів"));
    }

    MemorySecretStore memory;
};

TEST_F(LockedSecretStoreTest, APasswordThatCouldNotBeReadIsNeverDeletedAndIsReadOnceTheStoreOpens)
{
    EXPECT_TRUE(Password(0).isEmpty());
    // One message for three users: the failure is reported once, not for each password.
    ASSERT_EQ(Unread().size(), 1) << JournalMessages().join('\n').toStdString();
    EXPECT_TRUE(Unread()[0].contains(QStringLiteral("locked")));
    EXPECT_EQ(memory.UnlockRequests, 1) << "the store is asked to open itself";

    program->Stored().SaveSettings(); // still locked: nothing can be read or changed
    memory.Reachable = true;
    // This save has to read the waiting passwords first. Writing the empty ones from the state
    // instead would wipe what the store holds.
    program->Stored().SaveSettings();
    EXPECT_EQ(memory.Passwords,
        (std::map<int, QString> { { 1, QStringLiteral("перший") }, { 2, QStringLiteral("другий") },
            { 3, QStringLiteral("третій") } }));
    EXPECT_EQ(Password(0), QStringLiteral("перший"));
    EXPECT_EQ(Password(2), QStringLiteral("третій"));
    EXPECT_EQ(Form().PasswordEdit->text(), QStringLiteral("перший"));
    EXPECT_EQ(JournalMessages().filter(QStringLiteral("Паролі користувачів ключа прочитано")).size(), 1);
    EXPECT_EQ(Unread().size(), 1) << "said once";
    EXPECT_EQ(Stored()->ReadBinary(QStringLiteral("User Cache Data 1")), QByteArray(404, '\0'));
}

TEST_F(LockedSecretStoreTest, TheStoreIsAskedAgainOnItsOwnWithoutASave)
{
    memory.Reachable = true;
    // Taken before the retry, to show that it only reads and writes nothing back.
    const int saves = memory.Writes;
    program->Stored().RetryPasswordLookups(); // what the retry timer runs
    EXPECT_EQ(Password(1), QStringLiteral("другий"));
    EXPECT_EQ(memory.Writes, saves);
}

TEST_F(LockedSecretStoreTest, ChangesMadeWhileItIsLockedKeepEveryUsersOwnPassword)
{
    // B removed and C given a new password while the store is locked: C moves into B's place,
    // where the store still holds B's password.
    dialogs.ConfirmAnswers = { true };
    // Index 1 is user 2. Removing it moves user 3 from place 3 to place 2, while the store still
    // has the passwords under the old numbers.
    State().CurrentUserIndex = 1;
    program->Users().RemoveUser();
    ASSERT_EQ(Form().UserComboBox->itemText(1), QStringLiteral("3"));
    program->Stored().SaveSettings();
    EXPECT_EQ(memory.Passwords[2], QStringLiteral("другий")) << "changed while it could not be read";

    memory.Reachable = true;
    // Now user 3's password must be read under its old number 3 and written under 2, and number 3
    // deleted. Reading by the new place would give this user the password of the removed one.
    program->Stored().SaveSettings();
    EXPECT_EQ(Password(0), QStringLiteral("перший"));
    EXPECT_EQ(Password(1), QStringLiteral("третій")) << "C keeps its own password, not B's";
    EXPECT_EQ(memory.Passwords,
        (std::map<int, QString> { { 1, QStringLiteral("перший") }, { 2, QStringLiteral("третій") } }));

    // A password typed while the store is locked is the newer one.
    Start({}, true);
    memory.Reachable = false;
    Show();
    // Selects user 1, so that the typed password goes to place 1. The other user's password was
    // not typed and must still come from the store afterwards.
    program->Users().SelectOrRenameUser(0, QStringLiteral("1"));
    Form().PasswordEdit->setText(QStringLiteral("новий"));
    program->Users().KeepPassword();
    memory.Reachable = true;
    program->Stored().SaveSettings();
    EXPECT_EQ(memory.Passwords[1], QStringLiteral("новий"));
    EXPECT_EQ(Password(1), QStringLiteral("третій"));
}

// In the private keyring session of run_with_keyring.sh (ctest: settings_keyring_test).
class SecretServiceTest : public SettingsTest {
protected:
    // A skip in SetUp keeps the test's body from running, so outside the prepared session the body
    // does not touch a keyring.
    void SetUp() override { keyring::SkipUnlessInKeyringSession("running"); }
};

TEST_F(SecretServiceTest, AKeyringLockedAtStartKeepsItsPasswordsAndGivesThemOnceOpen)
{
    // Both stores below get the same name, so the program finds what this test puts into the
    // keyring.
    const QString application = QStringLiteral("quillmark-test-settings");
    LibSecretStore keyringStore(
        application, std::chrono::milliseconds(3000), std::chrono::milliseconds(3000));
    ASSERT_TRUE(keyringStore.StorePassword(1, QStringLiteral("перший")))
        << keyringStore.LastError().toStdString();
    ASSERT_TRUE(keyringStore.StorePassword(2, QStringLiteral("другий")));
    Store([](RegistryKey& key) {
        key.WriteText(QStringLiteral("User Name 1"), QStringLiteral("A"));
        key.WriteText(QStringLiteral("User Name 2"), QStringLiteral("B"));
    });

    // Open when the program looks for it, locked (or slow) when the settings are read.
    auto found = CreateSecretStore(application, std::chrono::milliseconds(3000));
    // The local variable found owns the store, so the program that uses it has to be released
    // before this body ends.
    secretStore = found.get();
    keyring::LockDefaultCollection();
    StartWith({});
    EXPECT_TRUE(Password(0).isEmpty());

    keyring::UnlockDefaultCollection();
    program->Stored().SaveSettings();
    // Read through the test's own store object, so this shows what the keyring holds and not what
    // the program remembers.
    EXPECT_EQ(keyringStore.LookupPassword(1).Password, QStringLiteral("перший"));
    EXPECT_EQ(keyringStore.LookupPassword(2).Password, QStringLiteral("другий"));
    EXPECT_EQ(Password(1), QStringLiteral("другий"));
    program.reset();
    secretStore = &noSecretStore;
    // The keyring lies outside the fixture and is not emptied with it, so the test takes its two
    // passwords out again.
    EXPECT_TRUE(keyringStore.DeletePassword(1));
    EXPECT_TRUE(keyringStore.DeletePassword(2));
}

TEST_F(SettingsTest, WithoutAnySecretStoreNothingIsSaidAboutUnreadPasswords)
{
    Store([](RegistryKey& key) { key.WriteText(QStringLiteral("User Name 1"), QStringLiteral("A")); });
    Show();
    // This test sets up no secret store. Having none is not a failed reading, so neither the start
    // nor a save may report one.
    program->Stored().SaveSettings();
    EXPECT_TRUE(JournalMessages().filter(QStringLiteral("сховища паролів")).isEmpty())
        << JournalMessages().join('\n').toStdString();
}

} // namespace
