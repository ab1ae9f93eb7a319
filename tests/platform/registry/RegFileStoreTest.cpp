#include "platform/registry/RegFileStore.h"
#include "support/FileSizeLimit.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Each doubled backslash in the source is one at run time. The leading "Software" has no
// counterpart in the file path: Vesk becomes the folder and User_Quillmark the file name.
const QString KeyPath = QStringLiteral("Software\\Vesk\\User_Quillmark");

class RegFileStoreTest : public ::testing::Test {
protected:
    // Members are built in the order they stand, and each path is made from the one before, so dir
    // must come first and store after config. Destruction runs backwards, so the temporary folder
    // goes after the store that uses it.
    QTemporaryDir dir;
    QString config = dir.path() + QStringLiteral("/config");
    QString folder = config + QStringLiteral("/Vesk");
    QString file = folder + QStringLiteral("/User_Quillmark.reg");
    RegFileStore store { config };

    // Opens the key with leave to create it. ASSERT_NE cannot be used in a function that returns a
    // value, so a failed opening is recorded here and the null pointer still reaches the caller.
    std::unique_ptr<RegistryKey> Open()
    {
        auto key = store.OpenKey(KeyPath, true);
        EXPECT_NE(key, nullptr);
        return key;
    }

    // Puts raw bytes in place without going through the store, replacing the whole file. A failed
    // assertion leaves just this helper, and the calling test goes on.
    void PutFile(const QByteArray& Content)
    {
        QDir().mkpath(folder);
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly | QIODevice::Truncate));
        out.write(Content);
    }

    // A file that is missing or cannot be opened gives the same empty array as an empty file, so a
    // comparison with non-empty content also proves that the file exists.
    static QByteArray Content(const QString& Path)
    {
        QFile in(Path);
        return in.open(QIODevice::ReadOnly) ? in.readAll() : QByteArray();
    }

    // Keeps the permission bits and drops the file type: 0100600 becomes 0600. A failed stat gives
    // 0. Links are followed, so for a link this is the mode of its target.
    static mode_t Mode(const QString& Path)
    {
        struct stat info { };
        return ::stat(QFile::encodeName(Path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
    }
};

// Sets an environment variable while it lives; the old value comes back afterwards.
class ScopedEnvironment {
public:
    // The old state is taken before the change. A null Value removes the variable. The name is
    // held as a pointer, so it must outlive the object, as a string literal does.
    ScopedEnvironment(const char* Name, const char* Value)
        : name(Name)
        , had(qEnvironmentVariableIsSet(Name))
        , old(qgetenv(Name))
    {
        Value ? qputenv(Name, Value) : qunsetenv(Name);
    }
    ~ScopedEnvironment() { had ? qputenv(name, old) : qunsetenv(name); }
    // A copy would put the old value back a second time, perhaps after someone else had changed
    // it.
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;

private:
    const char* name;
    // Tells a variable that was unset from one that was set but empty; qgetenv gives an empty
    // array for both.
    bool had;
    QByteArray old;
};

TEST_F(RegFileStoreTest, KeepsTheFileWhereTheSettingsBelong)
{
    EXPECT_EQ(store.FilePathFor(KeyPath), file);
    // At run time these separators are doubled backslashes, and they must lead to the same file as
    // single ones.
    EXPECT_EQ(store.FilePathFor(QStringLiteral("Software\\\\Vesk\\\\User_Quillmark")), file);

    ScopedEnvironment home("HOME", "/home/someone");
    ScopedEnvironment xdg("XDG_CONFIG_HOME", "/somewhere/config");
    EXPECT_EQ(RegFileStore::DefaultConfigFolder(), QStringLiteral("/somewhere/config"));
    // Direct changes are still undone at the end, because xdg took the old value when it was
    // built. A relative path here is passed over in favour of .config under HOME, just as when the
    // variable is unset.
    qputenv("XDG_CONFIG_HOME", "relative/config");
    EXPECT_EQ(RegFileStore::DefaultConfigFolder(), QStringLiteral("/home/someone/.config"));
    qunsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(RegFileStore::DefaultConfigFolder(), QStringLiteral("/home/someone/.config"));
}

TEST_F(RegFileStoreTest, EveryTypeAndAwkwardValuesComeBackAsWritten)
{
    // The values run from 0 to 255 and then start again, ending at 403 - 256 = 147, so each
    // possible byte occurs at least once.
    QByteArray all(404, '\0');
    for (int i = 0; i < all.size(); ++i)
        all[i] = static_cast<char>(i);
    // A row uses the one field its type calls for: text, number or bytes. Names must differ by
    // more than letter case, or a later row would overwrite an earlier one. The rows aim at what a
    // line-based text format can confuse: quotes and backslashes, line breaks, text that looks
    // like a value or a section, and an empty name beside a name that is "@", the sign .reg files
    // use for the default value. A lone surrogate has no valid UTF-8 form, and the text with a
    // zero inside needs its length given.
    const struct {
        QString name;
        RegistryValueType type;
        QString text;
        std::int32_t number;
        QByteArray bytes;
    } cases[] = {
        { "Service Version", RegistryValueType::Text, "02.06", 0, {} },
        { "Exchange Catalog 1", RegistryValueType::Text, "C:\\DataExchange\\", 0, {} },
        { "Cyrillic", RegistryValueType::Text, "Користувач 1 — «ї» ґ", 0, {} },
        { "Quotes", RegistryValueType::Text, "\"\" \\\" \\\\", 0, {} },
        { "Looks like a line", RegistryValueType::Text, "\"a\"=\"b\"\n[HKEY_CURRENT_USER\\x]", 0, {} },
        { "Line breaks and tab", RegistryValueType::Text, "first\r\nsecond\rthird\n\tend", 0, {} },
        { "Blanks around", RegistryValueType::Text, "  both  ", 0, {} },
        { "Empty text", RegistryValueType::Text, "", 0, {} },
        { "Zero inside", RegistryValueType::Text, QString::fromUtf16(u"a\0b", 3), 0, {} },
        { "Outside the BMP", RegistryValueType::Text, "🔑", 0, {} },
        { "Lone surrogate", RegistryValueType::Text, QString(QChar(0xD800)) + u'x', 0, {} },
        { "Name \"quoted\" \\ back=", RegistryValueType::Text, "awkward name", 0, {} },
        { "Ім'я", RegistryValueType::Text, "Cyrillic name", 0, {} },
        { "", RegistryValueType::Text, "the default value", 0, {} },
        { "@", RegistryValueType::Text, "a name that is an at sign", 0, {} },
        { "Zero", RegistryValueType::Number, {}, 0, {} },
        { "Ten", RegistryValueType::Number, {}, 10, {} },
        { "Minus one", RegistryValueType::Number, {}, -1, {} },
        { "Smallest", RegistryValueType::Number, {}, INT32_MIN, {} },
        { "Largest", RegistryValueType::Number, {}, INT32_MAX, {} },
        { "No bytes", RegistryValueType::Binary, {}, 0, {} },
        { "One byte", RegistryValueType::Binary, {}, 0, QByteArray(1, '\x1b') },
        { "Exactly one continuation line", RegistryValueType::Binary, {}, 0, QByteArray(25, '\xff') },
        { "User Cache Data 1", RegistryValueType::Binary, {}, 0, all },
    };

    {
        // The block drops this key before the file is read back, so the checks below see what was
        // saved and not what this key still holds.
        auto key = Open();
        for (const auto& c : cases) {
            const bool written = c.type == RegistryValueType::Text ? key->WriteText(c.name, c.text)
                : c.type == RegistryValueType::Number              ? key->WriteNumber(c.name, c.number)
                                                                   : key->WriteBinary(c.name, c.bytes);
            EXPECT_TRUE(written) << c.name.toStdString();
        }
        ASSERT_TRUE(key->Save()) << key->LastError().toStdString();
    }

    auto key = Open();
    // An unreadable file would be moved away and the key would start empty; this tells that
    // failure from single values going wrong.
    EXPECT_TRUE(key->KeptAsidePath().isEmpty()) << key->LastError().toStdString();
    QStringList order;
    for (const auto& c : cases) {
        order << c.name;
        SCOPED_TRACE(c.name.toStdString());
        EXPECT_EQ(key->ValueType(c.name), c.type);
        // The reads give optionals, so an absent value fails the comparison even where the
        // expected one is empty or zero.
        if (c.type == RegistryValueType::Text)
            EXPECT_EQ(key->ReadText(c.name), c.text);
        else if (c.type == RegistryValueType::Number)
            EXPECT_EQ(key->ReadNumber(c.name), c.number);
        else
            EXPECT_EQ(key->ReadBinary(c.name), c.bytes);
    }
    EXPECT_EQ(key->ValueNames(), order);

    // Changing a value keeps it in its place.
    key->WriteNumber(QStringLiteral("Service Version"), 2);
    // The first value has just turned from text into a number. Had it been removed and added
    // again, it would now come last and the order would differ.
    ASSERT_TRUE(key->Save());
    EXPECT_EQ(Open()->ValueNames(), order);
}

TEST_F(RegFileStoreTest, NamesMatchWithoutLetterCaseAndKeepTheirFirstSpelling)
{
    {
        auto key = Open();
        key->WriteText(QStringLiteral("Check Interval"), QStringLiteral("5000"));
        // This finds the value written above in another letter case. It takes the new type and
        // number, while the name keeps the spelling it was first given.
        key->WriteNumber(QStringLiteral("CHECK INTERVAL"), 5000);
        key->WriteText(QStringLiteral("User Device 1"), QStringLiteral("old"));
        EXPECT_EQ(key->ValueNames(), QStringList({ "Check Interval", "User Device 1" }));
        EXPECT_EQ(key->ReadNumber(QStringLiteral("check interval")), 5000);
        // Letters outside ASCII too.
        key->WriteText(QStringLiteral("Ключ Їжака"), QStringLiteral("a"));
        EXPECT_EQ(key->ReadText(QStringLiteral("КЛЮЧ їЖАКА")), QStringLiteral("a"));
        EXPECT_TRUE(key->DeleteValue(QStringLiteral("ключ їжака")));

        EXPECT_TRUE(key->DeleteValue(QStringLiteral("user device 1")));
        // The value went with the deletion above, so a second one finds nothing and reports false.
        EXPECT_FALSE(key->DeleteValue(QStringLiteral("User Device 1")));
        EXPECT_FALSE(key->ValueExists(QStringLiteral("User Device 1")));

        // A name the file cannot hold is refused and changes nothing.
        EXPECT_FALSE(key->WriteText(QStringLiteral("two\nlines"), QStringLiteral("x")));
        // A lone surrogate is refused in a name, although the same kind of character is accepted
        // in the text of a value.
        EXPECT_FALSE(key->WriteNumber(QString(QChar(0xDC00)), 1));
        EXPECT_EQ(key->ValueNames(), QStringList({ "Check Interval" }));
        ASSERT_TRUE(key->Save());
    }
    // Deleted and refused names must be missing from the file too, not just from the key that was
    // in memory.
    EXPECT_EQ(Open()->ValueNames(), QStringList({ "Check Interval" }));
}

// The key is read again whenever the file changed since it was last read, even to a value of the
// same length, and when it did not the values are the same.
TEST_F(RegFileStoreTest, AFileChangedSinceItWasLastReadIsReadAgain)
{
    const QByteArray head
        = "Windows Registry Editor Version 5.00\n\n[HKEY_CURRENT_USER\\Software\\Vesk\\User_Quillmark]\n";
    PutFile(head + "\"Proxy server name\"=\"a\"\n");
    EXPECT_EQ(Open()->ReadText(QStringLiteral("Proxy server name")), QStringLiteral("a"));
    EXPECT_EQ(Open()->ReadText(QStringLiteral("Proxy server name")), QStringLiteral("a"));
    // One letter replaces another, so the file size stays the same and cannot by itself show that
    // the content changed.
    PutFile(head + "\"Proxy server name\"=\"b\"\n");
    EXPECT_EQ(Open()->ReadText(QStringLiteral("Proxy server name")), QStringLiteral("b"));
    auto key = Open();
    key->WriteText(QStringLiteral("Proxy server name"), QStringLiteral("c"));
    ASSERT_TRUE(key->Save());
    // A save through the store changes the file as well, so what earlier openings read must not
    // come back here.
    EXPECT_EQ(Open()->ReadText(QStringLiteral("Proxy server name")), QStringLiteral("c"));
}

TEST_F(RegFileStoreTest, AValueOfAnotherTypeReadsAsAbsent)
{
    // The file is put in place by hand because it needs forms the write methods are not used for,
    // such as hex(2) and hex(b). The last line gives a dword two bytes where four are needed, so
    // it counts as Other and not as Number.
    PutFile("Windows Registry Editor Version 5.00\n\n"
            "[HKEY_CURRENT_USER\\Software\\Vesk\\User_Quillmark]\n"
            "\"Check Interval\"=\"5000\"\n"
            "\"Key Type Index\"=dword:00000001\n"
            "\"User Cache Data 1\"=\"plain\"\n"
            "\"User Name 1\"=hex:41,00\n"
            "\"Expandable\"=hex(2):25,00,00,00\n"
            "\"Several\"=hex(7):61,00,00,00,00,00\n"
            "\"Wide number\"=hex(b):01,00,00,00,00,00,00,00\n"
            "\"Short dword\"=hex(4):01,00\n");
    const struct {
        const char* name;
        RegistryValueType type;
    } cases[] = {
        { "Check Interval", RegistryValueType::Text },
        { "Key Type Index", RegistryValueType::Number },
        { "User Cache Data 1", RegistryValueType::Text },
        { "User Name 1", RegistryValueType::Binary },
        { "Expandable", RegistryValueType::Other },
        { "Several", RegistryValueType::Other },
        { "Wide number", RegistryValueType::Other },
        { "Short dword", RegistryValueType::Other },
    };
    auto key = Open();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(key->ValueExists(c.name));
        EXPECT_EQ(key->ValueType(c.name), c.type);
        // For the first three types exactly one of the reads gives a value, with no conversion:
        // the text "5000" is not read as a number. For Other all three are empty, although the
        // value exists.
        EXPECT_EQ(key->ReadText(c.name).has_value(), c.type == RegistryValueType::Text);
        EXPECT_EQ(key->ReadNumber(c.name).has_value(), c.type == RegistryValueType::Number);
        EXPECT_EQ(key->ReadBinary(c.name).has_value(), c.type == RegistryValueType::Binary);
    }

    // Values of types the program never writes survive a save untouched.
    key->WriteNumber(QStringLiteral("Current Device"), 0);
    ASSERT_TRUE(key->Save());
    // The raw bytes are searched because no read method returns these values. The line break at
    // both ends of each pattern makes it match a whole line.
    const QByteArray saved = Content(file);
    EXPECT_TRUE(saved.contains("\n\"Expandable\"=hex(2):25,00,00,00\n"));
    EXPECT_TRUE(saved.contains("\n\"Wide number\"=hex(b):01,00,00,00,00,00,00,00\n"));
    EXPECT_TRUE(saved.contains("\n\"Short dword\"=hex(4):01,00\n"));
}

TEST_F(RegFileStoreTest, ACacheValueCutShortReadsAsItIs)
{
    PutFile("Windows Registry Editor Version 5.00\n\n"
            "[HKEY_CURRENT_USER\\Software\\Vesk\\User_Quillmark]\n"
            "\"User Cache Data 1\"=hex:6b,00,00,00,6c\n");
    // The length is given because the zero after the first byte would otherwise end the array at
    // one byte. The five bytes come back as they are, neither padded nor refused.
    EXPECT_EQ(Open()->ReadBinary(QStringLiteral("User Cache Data 1")), QByteArray("\x6b\0\0\0\x6c", 5));
}

TEST_F(RegFileStoreTest, AFileThatCannotBeReadIsKeptAsideAndTheKeyStartsEmpty)
{
    // Three ways to be unreadable: bytes that are no settings text, a proper header followed by a
    // number that cannot be parsed, and a file one byte over the size limit. The first needs its
    // length given because it starts with a zero byte.
    const QByteArray garbage[] = {
        QByteArray("\x00\x01\x02 not settings \xff\xfe", 18),
        "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\Software\\Vesk\\User_Quillmark]\n"
        "\"Check Interval\"=dword:five thousand\n",
        QByteArray(RegFileStore::MaxFileSize + 1, ' '),
    };
    QStringList keptAside;
    for (const QByteArray& content : garbage) {
        PutFile(content);
        auto key = Open();
        ASSERT_NE(key, nullptr);
        EXPECT_TRUE(key->ValueNames().isEmpty());
        // The key can be used and still carries an error, so a non-null key alone does not mean
        // that the old settings were read.
        EXPECT_FALSE(key->LastError().isEmpty());
        const QString aside = key->KeptAsidePath();
        ASSERT_FALSE(aside.isEmpty());
        EXPECT_TRUE(aside.startsWith(file + QStringLiteral(".unreadable-"))) << aside.toStdString();
        // The file is moved and not copied, which leaves its place free for the next save.
        EXPECT_FALSE(QFile::exists(file));
        EXPECT_EQ(Content(aside), content);
        // Each pass sends a file aside from the same path, so the name needs a part that differs
        // even when the passes follow each other at once.
        EXPECT_FALSE(keptAside.contains(aside)) << "an earlier file kept aside was replaced";
        keptAside << aside;

        // The new settings are written beside it, and it stays as it was.
        key->WriteText(QStringLiteral("Service Version"), QStringLiteral("02.06"));
        ASSERT_TRUE(key->Save());
        EXPECT_EQ(Open()->ReadText(QStringLiteral("Service Version")), QStringLiteral("02.06"));
        EXPECT_EQ(Content(aside), content);
    }
    // Looked at again after the last pass, since a later file could have replaced one that was
    // still whole when its own pass ended.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(Content(keptAside[i]), garbage[i]);
}

TEST_F(RegFileStoreTest, AKeyThatCannotBeOpenedGivesNoKeyAndTouchesNothing)
{
    EXPECT_EQ(store.OpenKey(KeyPath, false), nullptr) << "missing, and may not be created";
    EXPECT_FALSE(QFile::exists(folder));

    // A ".." part would lead out of the folder the settings belong in, so the path is refused even
    // though creating is allowed.
    EXPECT_EQ(store.OpenKey(QStringLiteral("Software\\..\\x"), true), nullptr);
    // At run time this is two backslashes with no name between or around them, so there is nothing
    // to make a file name from.
    EXPECT_EQ(store.OpenKey(QStringLiteral("\\\\"), true), nullptr);

    // Something that is not a file where the file belongs; a pipe must not hold the program up.
    QDir().mkpath(folder);
    // Opening a pipe for reading normally waits until someone opens it for writing. Nobody does
    // here, so a plain blocking open would hang the test.
    ASSERT_EQ(::mkfifo(QFile::encodeName(file).constData(), 0600), 0);
    EXPECT_EQ(store.OpenKey(KeyPath, true), nullptr);
    // There is no key to ask when opening fails, so the reason is read from the store.
    EXPECT_TRUE(store.LastError().contains(QStringLiteral("не звичайний файл")))
        << store.LastError().toStdString();
    QFile::remove(file);
    QDir().mkpath(file);
    EXPECT_EQ(store.OpenKey(KeyPath, true), nullptr);
    EXPECT_TRUE(store.LastError().contains(QStringLiteral("на місці файлу стоїть каталог")));
    EXPECT_TRUE(store.LastError().contains(file));
    EXPECT_TRUE(QFileInfo(file).isDir());

    // A configuration folder that cannot be made.
    QFile blocker(dir.path() + QStringLiteral("/blocker"));
    // An ordinary file stands where a parent folder is needed. Making a folder under it fails
    // whoever runs the test, whereas a folder closed by its mode would not stop root.
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    RegFileStore blocked(blocker.fileName() + QStringLiteral("/config"));
    EXPECT_EQ(blocked.OpenKey(KeyPath, true), nullptr);
}

// A settings file kept elsewhere and linked into place (with the user's other dotfiles) stays
// linked: saves replace the file the links lead to. A target that cannot be written leaves the link
// as it was, and the error says why.
TEST_F(RegFileStoreTest, ASettingsFileThatIsALinkKeepsItsLink)
{
    QDir().mkpath(folder);
    const QString dotfiles = dir.path() + QStringLiteral("/dotfiles");
    QDir().mkpath(dotfiles);
    const QString target = dotfiles + QStringLiteral("/quillmark.reg");
    const QString middle = dotfiles + QStringLiteral("/current.reg"); // a link to a link, relative
    // The chain is User_Quillmark.reg to current.reg to quillmark.reg. The last step is relative
    // and counts from the folder the link is in, not from the current one.
    ASSERT_EQ(::symlink("quillmark.reg", QFile::encodeName(middle).constData()), 0);
    ASSERT_EQ(::symlink(QFile::encodeName(middle).constData(), QFile::encodeName(file).constData()), 0);

    // The target does not exist in the first pass, so that save creates it through dangling links.
    // The second pass replaces a file that is there.
    for (const char* version : { "02.05", "02.06" }) {
        auto key = Open();
        key->WriteText(QStringLiteral("Service Version"), QString::fromLatin1(version));
        ASSERT_TRUE(key->Save()) << key->LastError().toStdString();
        EXPECT_TRUE(QFileInfo(file).isSymLink());
        EXPECT_TRUE(QFileInfo(middle).isSymLink());
        EXPECT_TRUE(Content(target).contains("\"Service Version\"=\"" + QByteArray(version) + "\""));
        EXPECT_EQ(Mode(target), 0600u);
    }
    // The two entries are the target and the middle link. Hidden files are listed as well, because
    // a temporary copy has a name that starts with a dot.
    EXPECT_EQ(QDir(dotfiles).entryList(QDir::Files | QDir::Hidden | QDir::System).size(), 2)
        << "no temporary copy is left beside the target";
    // A copy that a killed save left beside the target goes at the next start.
    const QString left = dotfiles + QStringLiteral("/.quillmark.reg.k1ll3d");
    QFile(left).open(QIODevice::WriteOnly);
    // A new store is needed, as the fixture's store has already opened this key and the clearing
    // belongs to the first opening. It has to look in the folder of the target, not in the one
    // that holds the link.
    RegFileStore(config).OpenKey(KeyPath, true);
    EXPECT_FALSE(QFile::exists(left));

    // A link into a folder that is gone: nothing is written, the link stays.
    ASSERT_TRUE(QFile::remove(file));
    const QByteArray gone = QFile::encodeName(dir.path() + QStringLiteral("/gone/quillmark.reg"));
    ASSERT_EQ(::symlink(gone.constData(), QFile::encodeName(file).constData()), 0);
    // A link that leads nowhere still gives a key, as a missing file does. The trouble shows at
    // the save, which has no folder to write in.
    auto key = Open();
    key->WriteText(QStringLiteral("Service Version"), QStringLiteral("02.06"));
    EXPECT_FALSE(key->Save());
    EXPECT_TRUE(key->LastError().contains(QStringLiteral("є символьним посиланням; посилання залишено як є")))
        << key->LastError().toStdString();
    EXPECT_TRUE(QFileInfo(file).isSymLink());
    EXPECT_EQ(QFileInfo(file).symLinkTarget(), QFile::decodeName(gone));

    // A loop of links is not followed for ever.
    ASSERT_TRUE(QFile::remove(file));
    // The link names itself, so following it without a limit would never reach a file.
    ASSERT_EQ(::symlink("User_Quillmark.reg", QFile::encodeName(file).constData()), 0);
    key->WriteText(QStringLiteral("Service Version"), QStringLiteral("02.06"));
    EXPECT_FALSE(key->Save());
    EXPECT_TRUE(QFileInfo(file).isSymLink());
}

TEST_F(RegFileStoreTest, CopiesLeftByKilledSavesAreRemovedWhenTheKeyIsFirstOpened)
{
    QDir().mkpath(folder);
    // Makes a file in the settings folder that looks like the start of an interrupted save, and
    // returns its full path.
    const auto put = [this](const char* Name) {
        QFile out(folder + u'/' + QLatin1String(Name));
        EXPECT_TRUE(out.open(QIODevice::WriteOnly));
        out.write("\"User Cache Data 1\"=hex:6b,00,00,00\n");
        return out.fileName();
    };
    const QString left = put(".User_Quillmark.reg.a1B2c3");
    const QString leftToo = put(".User_Quillmark.reg.Zz9_x0");
    // A copy that belongs to another settings file must stay: its name differs before the ".reg".
    const QString another = put(".Other.reg.a1B2c3");
    const QString longer = put(".User_Quillmark.reg.a1B2c3d"); // not a name mkstemp gives
    // A save still under way in another process holds its copy locked.
    const QString writing = put(".User_Quillmark.reg.w0w0w0");
    // A flock lock belongs to the opened file and not to the process, so this descriptor blocks a
    // second opening even from within the test. That lets it play the part of another process;
    // reading rights are enough for the lock.
    const int writer = ::open(QFile::encodeName(writing).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_EQ(::flock(writer, LOCK_EX), 0);
    // A link named like a copy is never followed, nor is what it leads to touched.
    const QString outside = dir.path() + QStringLiteral("/outside");
    QFile(outside).open(QIODevice::WriteOnly);
    const QString link = folder + QStringLiteral("/.User_Quillmark.reg.l1n2k3");
    // The ending has six characters like those of the real copies, so the name alone does not rule
    // the link out.
    ASSERT_EQ(::symlink(QFile::encodeName(outside).constData(), QFile::encodeName(link).constData()), 0);

    auto key = Open();
    EXPECT_FALSE(QFile::exists(left));
    EXPECT_FALSE(QFile::exists(leftToo));
    EXPECT_TRUE(QFile::exists(another));
    EXPECT_TRUE(QFile::exists(longer));
    EXPECT_TRUE(QFile::exists(writing));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    EXPECT_TRUE(QFile::exists(outside));

    // The lock is what tells a running save from a dead one; saves of this store leave nothing.
    ::close(writer);
    key->WriteText(QStringLiteral("Service Version"), QStringLiteral("02.06"));
    ASSERT_TRUE(key->Save());
    EXPECT_TRUE(QFile::exists(writing)) << "removed only at the first opening of the key";
    // Stands for the next start of the program. The lock is gone by now, so the copy counts as
    // abandoned and is removed.
    RegFileStore laterStart(config);
    laterStart.OpenKey(KeyPath, true);
    EXPECT_FALSE(QFile::exists(writing));
    // Entries come sorted by name, so the order is fixed. What stays is the name with seven
    // characters at the end and the link; a copy left by the save above would show up here too.
    EXPECT_EQ(QDir(folder).entryList({ ".User_Quillmark.reg.*" }, QDir::Files | QDir::Hidden | QDir::System),
        QStringList({ ".User_Quillmark.reg.a1B2c3d", ".User_Quillmark.reg.l1n2k3" }));
}

TEST_F(RegFileStoreTest, AWriteThatFailsLeavesTheOldFileAsItWas)
{
    auto key = Open();
    key->WriteText(QStringLiteral("Service Version"), QStringLiteral("02.06"));
    ASSERT_TRUE(key->Save());
    const QByteArray before = Content(file);

    // Written as hex with commas, 404 bytes take 404 * 3 - 1 = 1211 characters, far more than the
    // 100 bytes of room allowed below, so the save must fail partway.
    key->WriteBinary(QStringLiteral("User Cache Data 1"), QByteArray(404, '\x6b'));
    {
        // The limit is confined to this block, because the later save of the same key has to
        // succeed.
        FileSizeLimit limit(before.size() + 100);
        EXPECT_FALSE(key->Save());
    }
    EXPECT_FALSE(key->LastError().isEmpty());
    EXPECT_EQ(Content(file), before);
    EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden), QStringList({ "User_Quillmark.reg" }))
        << "the temporary file was left behind";

    // The change is still held, and the next save writes it.
    ASSERT_TRUE(key->Save()) << key->LastError().toStdString();
    // A save that succeeds also clears the error left by the one that failed.
    EXPECT_TRUE(key->LastError().isEmpty());
    EXPECT_EQ(Open()->ReadBinary(QStringLiteral("User Cache Data 1")), QByteArray(404, '\x6b'));
}

TEST_F(RegFileStoreTest, OnlyTheOwnerCanReadTheSettings)
{
    // With an empty mask the modes seen below are those the store asked for; a strict mask from
    // the environment could hide modes that are too open. The mask holds for the whole process, so
    // it is put back afterwards.
    const mode_t savedMask = ::umask(0);
    {
        auto key = Open();
        EXPECT_EQ(Mode(folder), 0700u) << "the folder is made when the key is created";
        key->WriteText(QStringLiteral("User Name 1"), QStringLiteral("Користувач 1"));
        ASSERT_TRUE(key->Save());
    }
    EXPECT_EQ(Mode(folder), 0700u);
    EXPECT_EQ(Mode(file), 0600u);

    // Settings copied in with open modes are closed at the next save.
    ::chmod(QFile::encodeName(folder).constData(), 0755);
    ::chmod(QFile::encodeName(file).constData(), 0644);
    {
        // Opening and saving must bring the folder from 0755 to 0700 and the file from 0644 to
        // 0600, although both existed before.
        auto key = Open();
        key->WriteNumber(QStringLiteral("Current Device"), 0);
        ASSERT_TRUE(key->Save());
    }
    ::umask(savedMask);
    EXPECT_EQ(Mode(folder), 0700u);
    EXPECT_EQ(Mode(file), 0600u);
}

} // namespace
