#include "platform/codepage/Cp1251.h"
#include "support/KeyUsersFixture.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

class KeyMediaListTest : public KeyUsersFixture {
public:
    KeyMediaList& Media() { return program->MediaList(); }
    QStringList Entries() const
    {
        QStringList entries;
        for (int i = 0; i < program->Form().TypeIndexComboBox->count(); ++i)
            entries << program->Form().TypeIndexComboBox->itemText(i);
        return entries;
    }
    // Type T with devices A and B, then a type without devices; names in the code page.
    void TwoTypes() { library.MediaTypes = { { "T", { "A", "B" } }, { "\xc4\xe8\xf1\xea", {} } }; }
};

TEST_F(KeyMediaListTest, ListsEveryDeviceOfEveryType)
{
    TwoTypes();
    Media().RefreshKeyMediaList();
    EXPECT_EQ(Entries(), QStringList({ "Файл", "(0,0) T [A]", "(0,1) T [B]" }));
    EXPECT_EQ(Form().RefreshListButton->text(), QStringLiteral("Оновити"));

    library.MediaTypes = { { "Знімний диск", {} }, { "USB", { "/media/key", "/mnt/Ключ" } } };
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
    Form().TypeIndexComboBox->setCurrentIndex(2);
    Media().RefreshKeyMediaList();
    EXPECT_EQ(Form().TypeIndexComboBox->currentText(), QStringLiteral("(0,1) T [B]"));

    library.MediaTypes[0].Devices.pop_back();
    Media().RefreshKeyMediaList();
    EXPECT_EQ(Form().TypeIndexComboBox->currentIndex(), -1);
}

TEST_F(KeyMediaListTest, TheRefillPauseIsOnlyForAListTheUserCanSee)
{
    TwoTypes();
    QStringList shownDuringPauses;
    Media().UsePause([&](std::chrono::milliseconds Time) {
        EXPECT_EQ(Time.count(), 100);
        shownDuringPauses << Form().TypeIndexComboBox->currentText();
    });
    Show(); // the start fills the list before the window is on the screen
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&Form()));
    EXPECT_TRUE(shownDuringPauses.isEmpty());
    EXPECT_EQ(Entries().size(), 3);

    Form().RefreshListButton->click();
    EXPECT_EQ(shownDuringPauses, QStringList({ "Оновлення списку ключів..." }));
    EXPECT_EQ(Entries().size(), 3);
}

TEST_F(KeyMediaListTest, ALibraryThatDoesNotStartLeavesTheDesignEntries)
{
    library.InitializeStarts = false;
    library.Codes["EUInitialize"] = 9;
    Media().RefreshKeyMediaList();
    EXPECT_EQ(Entries().size(), 26);
    EXPECT_EQ(
        JournalMessages(), QStringList({ "Помилка ініціалізації бібліотеки EUSignCP.dll. Код помилки: 9" }));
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
    const Case cases[] = {
        { nullptr, 0, 0, nullptr },
        { "(3,2) HDD [/]", 3, 2, nullptr },
        { "USB-флешка", 7, 7, nullptr },
        { "(x,2) bad", 7, 7, "Помилка функції SetKeyMediaValues : (x,2) bad" },
        { "(4,-1) bad", 4, 7, "Помилка функції SetKeyMediaValues : (4,-1) bad" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry ? c.entry : "file");
        Log().PopupMenu_ClearJournalClick();
        State().KeyMediaRecord.TypeIndex = 7;
        State().KeyMediaRecord.DeviceIndex = 7;
        Form().TypeIndexComboBox->clear();
        Form().TypeIndexComboBox->addItem(QStringLiteral("Файл"));
        if (c.entry)
            Form().TypeIndexComboBox->addItem(QString::fromUtf8(c.entry));
        Form().TypeIndexComboBox->setCurrentIndex(c.entry ? 1 : 0);
        Media().SetKeyMediaValues();
        EXPECT_EQ(State().KeyMediaRecord.TypeIndex, c.type);
        EXPECT_EQ(State().KeyMediaRecord.DeviceIndex, c.device);
        EXPECT_EQ(JournalLines(), c.journal ? QStringList({ QString::fromUtf8(c.journal) }) : QStringList());
    }
}

TEST_F(KeyMediaListTest, KeyFileControlsShowOnlyForTheFileEntry)
{
    Show();
    Form().TypeIndexComboBox->setCurrentIndex(2);
    Media().TypeIndexComboBoxChange();
    EXPECT_FALSE(Form().KeyFileNameEdit->isVisible());
    EXPECT_FALSE(Form().ChoiseKeyFileBtn->isVisible());
    EXPECT_FALSE(Form().Label1->isVisible());
    Form().TypeIndexComboBox->setCurrentIndex(0);
    Media().TypeIndexComboBoxChange();
    EXPECT_TRUE(Form().KeyFileNameEdit->isVisible());
}

TEST_F(KeyMediaListTest, ChoosingAKeyFileTestsItAtOnce)
{
    QTemporaryDir folder;
    const QString key = folder.filePath(QStringLiteral("Key-6.dat"));
    QFile(key).open(QIODevice::WriteOnly);
    SetUsers({ { "A", "right" } });
    library.GoodPasswords = { "right" };
    TwoTypes();
    Show();
    Form().TypeIndexComboBox->setCurrentIndex(2);

    dialogs.ChosenFile = folder.filePath(QStringLiteral("missing.dat"));
    Form().ChoiseKeyFileBtn->click();
    EXPECT_EQ(dialogs.Asked, QStringList({ "Неправильно вказано файл" }));
    EXPECT_EQ(Form().TypeIndexComboBox->currentIndex(), 2);

    dialogs.ChosenFile = key;
    Form().ChoiseKeyFileBtn->click();
    EXPECT_EQ(Form().KeyFileNameEdit->text(), key);
    EXPECT_EQ(Form().TypeIndexComboBox->currentIndex(), 0);
    EXPECT_TRUE(
        JournalMessages().contains(QStringLiteral("Електронний ключ користувача A готовий до роботи.")));
    EXPECT_EQ(library.LastFileName(), key.toStdString());
    EXPECT_EQ(dialogs.FileFilters,
        QStringList({ "Ключ 'Key-6.dat' (Key-6.dat)", "Ключи  (*.dat) (*.dat)",
            "Ключи ЦСК Приватбанк (*.jks) (*.jks)", "Ключи ЦСК \"Україна\" (*.zs2) (*.zs2)",
            "Ключі PKCS#12 (*.p12 *.pfx)" }));
}

TEST_F(KeyMediaListTest, DeviceListInTheJournalCountsFromOne)
{
    library.MediaTypes
        = { { "T", { "A", "B" } }, { "broken", {}, false }, { "U", { "1", "2", "3", "4", "5", "6", "7" } } };
    // The library is not running: the frame only.
    Media().PopupMenu_ShowKeyListClick();
    const QString ruler(94, QLatin1Char('-'));
    QStringList expected
        = { "", ruler, "Перелічення наявних типів і носіїв ключової інформації (НКІ) :", "" };
    EXPECT_EQ(JournalLines(), expected + QStringList({ ruler, "" }));
    expected << "Тип 1   -   T"
             << "               Носій  1   -   A"
             << "               Носій  2   -   B";
    expected << "Тип 3   -   U";
    for (int d = 1; d <= 6; ++d)
        expected << QStringLiteral("               Носій  %1   -   %1").arg(d);
    expected << ruler << "";
    library.EUInitialize(); // the list itself never starts the library
    Log().PopupMenu_ClearJournalClick();
    Media().PopupMenu_ShowKeyListClick();
    EXPECT_EQ(JournalLines(), expected);
}

} // namespace
