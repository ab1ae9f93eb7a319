#include "support/KeyUsersFixture.h"

namespace {

class KeyTestTest : public KeyUsersFixture {
public:
    KeyTestTest()
    {
        library.GoodPasswords = { "right" };
        SetUsers({ { "Іван", "right" } });
    }
    KeyTest& Test() { return program->Test(); }
    QStringList MessagesAfter(const QString& Line) const
    {
        QStringList messages = JournalMessages();
        return messages.mid(messages.lastIndexOf(Line) + 1);
    }
};

TEST_F(KeyTestTest, ASuccessfulTestReadsAgainAndShowsTheKey)
{
    Show(); // the key is read and the exchange runs
    const int reads = Count("EUReadPrivateKeyFile");
    Log().PopupMenu_ClearJournalClick();
    Test().TestButtonClick();
    EXPECT_EQ(Count("EUReadPrivateKeyFile"), reads + 1);
    EXPECT_EQ(JournalMessages(),
        QStringList({ "Перевірка працездатності електронного ключа...", "Ключ готовий до роботи.",
            "Електронний ключ користувача Іван готовий до роботи.", "", "Рег № ключа : 0123ABCD",
            "П.І.Б.              : Owner", "Компанія       : Organisation" }));
    EXPECT_EQ(Form().CurrentStateLabel->text(), QStringLiteral("  ПРАЦЮЄ"));

    Form().ONButton->click(); // stop
    Test().TestButtonClick();
    EXPECT_EQ(Form().CurrentStateLabel->text(), QStringLiteral("КЛЮЧ ДОСТУПНИЙ"));
    EXPECT_EQ(Form().BannerColor(), QColor(0, 128, 0));
    EXPECT_FALSE(Form().CommandTimer->Enabled()) << "the test does not start the exchange";
}

TEST_F(KeyTestTest, AFailedTestGivesGuidanceByCode)
{
    const QString fileNotFound = QStringLiteral("Неправильно вказано розташування файлу з ключем.");
    struct Case {
        int code;
        int entry;
        QStringList guidance;
    };
    const Case cases[] = {
        { 17, 0,
            { "Спробуйте змінювати послідовно значення параметрів \"Тип носія\" та \"Порядковий №\", поки "
              "перевірка не "
              "завершиться успішно.",
                "Наприклад, вказати комбінації Типу та Номеру: (0,0) (0,1) (0,2) після кожної зміни "
                "натискаючи кнопку "
                "\"Перевірка\"",
                "Потім пробувати комбінації (1,0) (1,1) (1,2)", "Потім (2,0) (2,1) (2,2)",
                "Потім (3,0) (3,1) (3,2)", "Потім (4,0) (4,1) (4,2)" } },
        { 24, 0,
            { "Виникла помилка при зчитуванні особистого ключа.",
                "Першопричиною може бути або неправильний формат файлу з ключем,",
                "або до цього ключа не підійшов жоден з паролів,", "зазначених у розділі авторизації." } },
        { 2, 0, { fileNotFound } },
        { 2, 3, {} },
        { 5, 0, {} },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        library.Codes["EUReadPrivateKeyFile"] = c.code;
        library.Codes["EUReadPrivateKey"] = c.code;
        Form().TypeIndexComboBox->setCurrentIndex(c.entry);
        State().KeyOwnerInfo.Filled = 1;
        Form().CommandTimer->SetEnabled(true);
        Test().TestButtonClick();
        EXPECT_EQ(MessagesAfter(QStringLiteral("Електронний ключ недоступний.")), c.guidance);
        EXPECT_FALSE(Form().CommandTimer->Enabled());
        EXPECT_EQ(State().KeyOwnerInfo.Filled, 0);
    }
}

TEST_F(KeyTestTest, AKeyReadWithoutOwnerDataShowsEmptyKeyTexts)
{
    // What an earlier key left in the record is not this key's.
    static const char stale[] = "STALE";
    State().KeyOwnerInfo.Filled = 0;
    State().KeyOwnerInfo.Serial = stale;
    State().KeyOwnerInfo.OwnerName = stale;
    library.FillsOwner = false;
    Test().TestButtonClick();
    EXPECT_EQ(Form().CurrentMessageLabel->text(), QStringLiteral("Ключ № \r\nВласник: "));
    EXPECT_EQ(Form().MessageColor(), QColor(0, 128, 0));
}

TEST_F(KeyTestTest, KeyDataReadsQuietlyOnlyWithoutAKey)
{
    library.Codes["EUReadPrivateKeyFile"] = 24;
    Test().PopupMenu_ShowKeyDataClick();
    EXPECT_EQ(Count("EUReadPrivateKeyFile"), 2) << "the user's password, then the trial of every user";
    EXPECT_EQ(JournalMessages().last(), QStringLiteral("Електронний ключ недоступний."));
    EXPECT_TRUE(Form().CurrentMessageLabel->text().startsWith(QStringLiteral("Повідомлення")))
        << "no message line";

    library.Codes.clear();
    Test().PopupMenu_ShowKeyDataClick();
    EXPECT_EQ(Count("EUReadPrivateKeyFile"), 3);
    EXPECT_EQ(JournalMessages().last(), QStringLiteral("Компанія       : Organisation"));
    Test().PopupMenu_ShowKeyDataClick();
    EXPECT_EQ(Count("EUReadPrivateKeyFile"), 3);
}

} // namespace
