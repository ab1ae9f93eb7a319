// The key controls of the real window: what the views show on its named controls, and the wiring
// of its buttons to the key subsystem.
#include "support/KeyUsersFixture.h"

#include <QTemporaryDir>
#include <QTest>

namespace {

class KeyWindowTest : public KeyUsersFixture {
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

TEST_F(KeyWindowTest, TheRefillPauseIsOnlyForAListTheUserCanSee)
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
    EXPECT_EQ(Form().RefreshListButton->text(), QStringLiteral("Оновити"));
}

TEST_F(KeyWindowTest, KeyFileControlsShowOnlyForTheFileEntry)
{
    Show();
    Form().TypeIndexComboBox->setCurrentIndex(2);
    Media().LocationChanged();
    EXPECT_FALSE(Form().KeyFileNameEdit->isVisible());
    EXPECT_FALSE(Form().ChoiseKeyFileBtn->isVisible());
    EXPECT_FALSE(Form().Label1->isVisible());
    Form().TypeIndexComboBox->setCurrentIndex(0);
    Media().LocationChanged();
    EXPECT_TRUE(Form().KeyFileNameEdit->isVisible());
}

TEST_F(KeyWindowTest, ChoosingAKeyFileTestsItAtOnce)
{
    QTemporaryDir folder;
    const QString key = folder.filePath(QStringLiteral("Key-6.dat"));
    QFile(key).open(QIODevice::WriteOnly);
    SetUsers({ { "A", "right" } });
    library.GoodPasswords = { "right" };
    TwoTypes();
    Show();
    Form().TypeIndexComboBox->setCurrentIndex(2);

    dialogs.ChosenFile = key;
    Form().ChoiseKeyFileBtn->click();
    EXPECT_EQ(Form().KeyFileNameEdit->text(), key);
    EXPECT_EQ(Form().TypeIndexComboBox->currentIndex(), 0);
    EXPECT_TRUE(
        JournalMessages().contains(QStringLiteral("Електронний ключ користувача A готовий до роботи.")));
    EXPECT_EQ(library.LastFileName(), key.toStdString());
}

TEST_F(KeyWindowTest, AKeyReadWithoutOwnerDataShowsEmptyKeyTexts)
{
    library.GoodPasswords = { "right" };
    SetUsers({ { "Іван", "right" } });
    // What an earlier key left in the record is not this key's.
    static const char stale[] = "STALE";
    Session().KeyOwnerInfo.Filled = 0;
    Session().KeyOwnerInfo.Serial = stale;
    Session().KeyOwnerInfo.OwnerName = stale;
    library.FillsOwner = false;
    program->Test().TestKey();
    EXPECT_EQ(Form().CurrentMessageLabel->text(), QStringLiteral("Ключ № \r\nВласник: "));
    EXPECT_EQ(Form().MessageColor(), QColor(0, 128, 0));
}

} // namespace
