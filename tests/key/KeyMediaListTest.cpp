/*
 * Runs KeyMediaList against a test library, a fake view, fake dialogs and a journal.
 * RefreshKeyMediaList turns the library's types and devices into the view's entries, and
 * SetKeyMediaValues goes the other way, from the selected entry's text to the type and device
 * numbers in the session. The tests set the view's selection directly, then call the method that
 * has to react to it. ShowKeyList writes the same devices to the journal, with its own numbering.
 */
#include "platform/codepage/Cp1251.h"
#include "support/SubsystemFixture.h"

#include <QFile>
#include <QTemporaryDir>

namespace {

// Entry 0 is the file entry and devices follow from index 1, so with TwoTypes a selection of 2
// means "(0,1) T [B]".
class KeyMediaListTest : public KeyFixture {
public:
    KeyMediaList& Media() { return mediaList; }
    QStringList Entries() const { return keyView.locations; }
    // Type T with devices A and B, then a type without devices; names in the code page.
    void TwoTypes() { library.MediaTypes = { { "T", { "A", "B" } }, { "\xc4\xe8\xf1\xea", {} } }; }
};

TEST_F(KeyMediaListTest, ListsEveryDeviceOfEveryType)
{
    TwoTypes();
    Media().RefreshKeyMediaList();
    EXPECT_EQ(Entries(), QStringList({ "Файл", "(0,0) T [A]", "(0,1) T [B]" }));

    // A type without devices gives no entry but still uses up its number, so the USB devices start
    // at (1,0) and not (0,0).
    library.MediaTypes = { { "Знімний диск", {} }, { "USB", { "/media/key", "/mnt/Ключ" } } };
    // The library hands out names in the code page, while these literals are UTF-8, so they are
    // converted first.
    for (auto& type : library.MediaTypes) {
        type.Name = cp1251::FromUtf8(type.Name);
        for (auto& device : type.Devices)
            device = cp1251::FromUtf8(device);
    }
    Media().RefreshKeyMediaList();
    EXPECT_EQ(Entries(), QStringList({ "Файл", "(1,0) USB [/media/key]", "(1,1) USB [/mnt/Ключ]" }));
}

TEST_F(KeyMediaListTest, KeepsTheSelectedEntryWhileItIsOffered)
{
    TwoTypes();
    Media().RefreshKeyMediaList();
    keyView.selected = 2;
    Media().RefreshKeyMediaList();
    EXPECT_EQ(keyView.SelectedLocation().Text, QStringLiteral("(0,1) T [B]"));

    // Device B disappears. The selection must then become empty and not slide to a neighbouring
    // entry, which would point at another key.
    library.MediaTypes[0].Devices.pop_back();
    Media().RefreshKeyMediaList();
    EXPECT_EQ(keyView.selected, -1);
}

TEST_F(KeyMediaListTest, TheRefillPauseIsOnlyForAListTheUserCanSee)
{
    TwoTypes();
    std::vector<bool> refillingDuringPauses;
    // Replaces the real wait, so the test does not sleep, and records whether the view was marked
    // as refilling at that moment.
    Media().UsePause([&](std::chrono::milliseconds Time) {
        EXPECT_EQ(Time.count(), 100);
        refillingDuringPauses.push_back(keyView.refilling);
    });
    keyView.onScreen = false; // the refill at start, before the window is on the screen
    Media().RefreshKeyMediaList();
    EXPECT_TRUE(refillingDuringPauses.empty());
    EXPECT_EQ(Entries().size(), 3);

    keyView.onScreen = true;
    Media().RefreshKeyMediaList();
    // Exactly one pause, taken while the refill is still under way.
    EXPECT_EQ(refillingDuringPauses, std::vector<bool>({ true }))
        << "the pause shows the list being refilled";
    EXPECT_EQ(Entries().size(), 3);
}

TEST_F(KeyMediaListTest, ALibraryThatDoesNotStartLeavesTheDesignEntries)
{
    const QStringList design = { QStringLiteral("Файл"), QStringLiteral("USB-флешка") };
    keyView.Offer(design, 0);
    library.InitializeStarts = false;
    library.Codes["EUInitialize"] = 9;
    Media().RefreshKeyMediaList();
    EXPECT_EQ(Entries(), design);
    // The early exit must not leave the view marked as refilling.
    EXPECT_FALSE(keyView.refilling);
    EXPECT_EQ(
        journal.Lines(), QStringList({ "Помилка ініціалізації бібліотеки EUSignCP.dll. Код помилки: 9" }));
    // After a failed start no further setup call may reach the library.
    EXPECT_EQ(Count("EUSetUIMode"), 0);
}

TEST_F(KeyMediaListTest, SelectedEntryGivesTypeAndDevice)
{
    struct Case {
        const char* entry; // nullptr: the file entry
        std::uint32_t type;
        std::uint32_t device;
        const char* journal;
    };
    // An entry with no leading bracket leaves the record alone and is not an error. The numbers
    // are stored one by one: "(x,2)" fails at the type and changes nothing, while "(4,-1)" has
    // already stored type 4 when the device fails, so the device keeps its old 7.
    const Case cases[] = {
        { nullptr, 0, 0, nullptr },
        { "(3,2) HDD [/]", 3, 2, nullptr },
        { "USB-флешка", 7, 7, nullptr },
        { "(x,2) bad", 7, 7, "Помилка функції SetKeyMediaValues : (x,2) bad" },
        { "(4,-1) bad", 4, 7, "Помилка функції SetKeyMediaValues : (4,-1) bad" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry ? c.entry : "file");
        journal.Clear();
        // 7 occurs in none of the entries, so a 7 left afterwards shows that the field was not
        // written. It also undoes what the previous row stored.
        session.KeyMediaRecord.TypeIndex = 7;
        session.KeyMediaRecord.DeviceIndex = 7;
        QStringList entries { QStringLiteral("Файл") };
        if (c.entry)
            entries << QString::fromUtf8(c.entry);
        keyView.Offer(entries, c.entry ? 1 : 0);
        Media().SetKeyMediaValues();
        EXPECT_EQ(session.KeyMediaRecord.TypeIndex, c.type);
        EXPECT_EQ(session.KeyMediaRecord.DeviceIndex, c.device);
        const QStringList expected
            = c.journal ? QStringList({ QString::fromUtf8(c.journal) }) : QStringList();
        EXPECT_EQ(journal.Lines(), expected);
        EXPECT_EQ(journal.BareLines(), expected) << "without a time stamp";
    }
}

TEST_F(KeyMediaListTest, KeyFileControlsShowOnlyForTheFileEntry)
{
    TwoTypes();
    Media().RefreshKeyMediaList();
    keyView.selected = 2;
    // Setting the field of the fake view notifies nobody, so the test makes this call itself.
    Media().LocationChanged();
    EXPECT_EQ(keyView.keyFileControlsVisible, false);
    keyView.selected = 0;
    Media().LocationChanged();
    EXPECT_EQ(keyView.keyFileControlsVisible, true);
}

// That a chosen key file is tested at once is the window's wiring (key_window_test).
TEST_F(KeyMediaListTest, ChoosingAKeyFileSelectsItOnlyWhenItExists)
{
    QTemporaryDir folder;
    const QString key = folder.filePath(QStringLiteral("Key-6.dat"));
    // Creates an empty file, closed again at once by the temporary object. Its existence is enough
    // here.
    QFile(key).open(QIODevice::WriteOnly);
    TwoTypes();
    Media().RefreshKeyMediaList();
    // Starts from a device entry and an old file name, so that a wrongly accepted choice would
    // show in either of them.
    keyView.selected = 2;
    keyView.keyFileName = folder.filePath(QStringLiteral("old.dat"));

    dialogs.ChosenFile = folder.filePath(QStringLiteral("missing.dat"));
    EXPECT_FALSE(Media().ChooseKeyFile());
    EXPECT_EQ(dialogs.Asked, QStringList({ "Неправильно вказано файл" }));
    EXPECT_EQ(keyView.selected, 2);

    dialogs.ChosenFile.clear(); // cancelled
    EXPECT_FALSE(Media().ChooseKeyFile());
    // Holds after both the missing file and the cancelled dialog: neither replaces the name.
    EXPECT_EQ(keyView.keyFileName, folder.filePath(QStringLiteral("old.dat")));

    dialogs.ChosenFile = key;
    EXPECT_TRUE(Media().ChooseKeyFile());
    EXPECT_EQ(keyView.keyFileName, key);
    EXPECT_EQ(keyView.selected, 0);
    EXPECT_EQ(keyView.keyFileControlsVisible, true);
    EXPECT_EQ(dialogs.FileFilters,
        QStringList({ "Ключ 'Key-6.dat' (Key-6.dat)", "Ключи  (*.dat) (*.dat)",
            "Ключи ЦСК Приватбанк (*.jks) (*.jks)", "Ключи ЦСК \"Україна\" (*.zs2) (*.zs2)",
            "Ключі PKCS#12 (*.p12 *.pfx)" }));
}

TEST_F(KeyMediaListTest, DeviceListInTheJournalCountsFromOne)
{
    // The second type is marked false and is left out, yet the next one is still listed as type 3.
    // The last type has seven devices, of which the journal shows six.
    library.MediaTypes
        = { { "T", { "A", "B" } }, { "broken", {}, false }, { "U", { "1", "2", "3", "4", "5", "6", "7" } } };
    // The library is not running: the frame only.
    Media().ShowKeyList();
    const QString ruler(94, QLatin1Char('-'));
    QStringList expected
        = { "", ruler, "Перелічення наявних типів і носіїв ключової інформації (НКІ) :", "" };
    // The sum is a new list, so expected keeps only the heading and can be extended below for the
    // full listing.
    EXPECT_EQ(journal.BareLines(), expected + QStringList({ ruler, "" }));
    expected << "Тип 1   -   T"
             << "               Носій  1   -   A"
             << "               Носій  2   -   B";
    expected << "Тип 3   -   U";
    for (int d = 1; d <= 6; ++d)
        expected << QStringLiteral("               Носій  %1   -   %1").arg(d);
    expected << ruler << "";
    library.EUInitialize(); // the list itself never starts the library
    // Drops the frame written by the first call, so the comparison sees the second listing alone.
    journal.Clear();
    Media().ShowKeyList();
    EXPECT_EQ(journal.Lines(), expected);
    EXPECT_EQ(journal.BareLines(), expected) << "without time stamps";
}

} // namespace
