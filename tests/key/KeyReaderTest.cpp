#include "support/KeyUsersFixture.h"

#include <cstring>

namespace {

const QString ShowInfo = QStringLiteral("ShowInfo");
const QString NoPassword = QStringLiteral("Не введено пароль.");
const QString NotRead = QStringLiteral("Ключ із зовнішнього носія не зчитано.");

class KeyReaderTest : public KeyUsersFixture {
public:
    KeyReaderTest()
    {
        library.GoodPasswords = { "right" };
        library.ErrorDescriptions[24] = "bad password";
        library.ErrorDescriptions[17] = "no key";
        library.ErrorDescriptions[2] = "no file";
    }
    bool Read(bool Forced = false, const QString& ModeWord = ShowInfo, const QString& Command = {})
    {
        return program->Keys().ReadKey(Forced, ModeWord, Command);
    }
    void GivePassword(const char* Password)
    {
        State().ClearKeyPasswordBuffer();
        std::strcpy(State().KeyPasswordBuffer.data(), Password);
    }
    QString Message() const { return program->Form().CurrentMessageLabel->text(); }
};

TEST_F(KeyReaderTest, TriesEveryUserUntilAPasswordFits)
{
    SetUsers({ { "A", "" }, { "B", "wrong" }, { "C", "right" } });
    EXPECT_TRUE(Read());
    EXPECT_EQ(JournalMessages(), QStringList({ NoPassword, NoPassword, "Ключ готовий до роботи." }));
    EXPECT_EQ(library.Passwords(), std::vector<std::string>({ "wrong", "right" }));
    EXPECT_EQ(State().CurrentUserIndex, 2);
    EXPECT_EQ(Form().UserComboBox->currentText(), QStringLiteral("C"));
    EXPECT_EQ(Form().PasswordEdit->text(), QStringLiteral("right"));
    EXPECT_EQ(Message(), QStringLiteral("Ключ № 0123ABCD\r\nВласник: Owner"));
    EXPECT_EQ(Saves(), 0) << "the trial saves nothing";
}

TEST_F(KeyReaderTest, AllPasswordsWrongEndsOnTheLastUser)
{
    struct Case {
        const char* lastPassword;
        const char* message;
    };
    const Case cases[] = {
        { "also wrong", "Пароль не підходить до цього ключа або неправильний формат файлу з ключем." },
        { "", "Введіть пароль до електронного ключа" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        Log().PopupMenu_ClearJournalClick();
        State().ClearKeyPasswordBuffer(); // as every caller does before a read with the users' passwords
        SetUsers({ { "A", "wrong" }, { "B", c.lastPassword } });
        EXPECT_FALSE(Read());
        EXPECT_EQ(State().CurrentUserIndex, 1);
        EXPECT_TRUE(
            JournalMessages().contains(QStringLiteral("Помилка при зчитуванні ключа: 24 : bad password")));
        EXPECT_EQ(JournalMessages().last(), NotRead);
        EXPECT_EQ(Message(), QString::fromUtf8(c.message));
        EXPECT_EQ(Form().MessageColor(), QColor(255, 0, 0));
    }
}

TEST_F(KeyReaderTest, ACodeOtherThanWrongPasswordEndsTheTrial)
{
    SetUsers({ { "A", "x" }, { "B", "y" }, { "C", "right" } });
    library.QueuedCodes["EUReadPrivateKeyFile"] = { 24, 24, 17 };
    EXPECT_FALSE(Read());
    EXPECT_EQ(library.Passwords(), std::vector<std::string>({ "x", "x", "y" }));
    EXPECT_EQ(JournalMessages().last(), QStringLiteral("Помилка при зчитуванні ключа: 17 : no key"));
    EXPECT_EQ(Message(),
        QStringLiteral("Неправильно вказано розташування або неправильний формат файлу з ключем."));
}

TEST_F(KeyReaderTest, AGivenPasswordIsTheOnlyOneTried)
{
    SetUsers({ { "A", "right" } });
    GivePassword("wrong");
    EXPECT_FALSE(Read());
    EXPECT_EQ(library.Passwords(), std::vector<std::string>({ "wrong" }));
    EXPECT_EQ(JournalMessages().last(), QStringLiteral("Помилка при зчитуванні ключа: 24 : bad password"));
    EXPECT_EQ(Message(), QString()) << "a given password leaves the message line alone";
}

TEST_F(KeyReaderTest, SharedModeNeverChangesTheUserList)
{
    SetUsers({ { "Суспільний режим роботи", "wrong" }, { "B", "right" } });
    State().SharedMode = true;
    EXPECT_TRUE(Read());
    EXPECT_EQ(Form().UserComboBox->currentIndex(), 0);
    EXPECT_EQ(State().CurrentUserIndex, 1);
}

TEST_F(KeyReaderTest, AReadyKeyIsUsedUnlessTheReadIsForced)
{
    SetUsers({ { "A", "right" } });
    ASSERT_TRUE(Read());
    EXPECT_TRUE(Read());
    EXPECT_EQ(Count("EUReadPrivateKeyFile"), 1);
    EXPECT_EQ(JournalMessages().last(), QStringLiteral("Ключ готовий до роботи."));
    GivePassword("right");
    EXPECT_TRUE(Read(true, QString()));
    EXPECT_EQ(Count("EUReadPrivateKeyFile"), 2);
}

TEST_F(KeyReaderTest, VerificationCommandsNeedOnlyTheRunningLibrary)
{
    for (const char* command : { "UnSignInternal", "UnSignExternal" }) {
        EXPECT_TRUE(Read(false, QString(), QString::fromLatin1(command)));
        EXPECT_EQ(JournalMessages().last(), QStringLiteral("Бібліотека ЕЦП доступна..."));
    }
    EXPECT_EQ(Count("EUReadPrivateKeyFile") + Count("EUReadPrivateKey"), 0);
}

TEST_F(KeyReaderTest, ReasonShownForAFailedReadDependsOnTheLocation)
{
    struct Case {
        int code;
        int entry; // 0: the key file
        const char* message;
    };
    const Case cases[] = {
        { 2, 0, "Неправильно вказано розташування або неправильний формат файлу з ключем." },
        { 2, 7, "no file" },
        { 17, 7,
            "Неправильно вказано параметр \"Розташування ключа\"\r\nабо параметр \"Порядковий № пристрою\"" },
        { 17, 0, "Неправильно вказано розташування або неправильний формат файлу з ключем." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        library.Codes["EUReadPrivateKeyFile"] = c.code;
        library.Codes["EUReadPrivateKey"] = c.code;
        State().ClearKeyPasswordBuffer();
        SetUsers({ { "A", "right" } });
        Form().TypeIndexComboBox->setCurrentIndex(c.entry);
        EXPECT_FALSE(Read());
        EXPECT_EQ(Message(), QString::fromUtf8(c.message));
    }
}

TEST_F(KeyReaderTest, ForcedReadReportsToTheRequester)
{
    SetUsers({ { "A", "right" } });
    GivePassword("wrong");
    State().HttpServerMode = true;
    EXPECT_FALSE(Read(true, QString()));
    EXPECT_EQ(JournalMessages(),
        QStringList({ "Зчитування ключа...", "Помилка при зчитуванні ключа: 24 : bad password" }));
    EXPECT_EQ(Message(), QStringLiteral("Помилка при формуванні електронного підпису"));
    EXPECT_EQ(Count("SendHTTPStop"), 0) << "a forced read does not stop the service";

    // For the company server a wrong password is explained to the portal's user.
    Log().PopupMenu_ClearJournalClick();
    State().HttpServerMode = false;
    State().KeyRegistrationText = QStringLiteral("Ключ № 1");
    EXPECT_FALSE(Read(true, QString()));
    EXPECT_EQ(JournalMessages(),
        QStringList({ "Зчитування ключа...", "У запиті, що надійшов на формування електронного підпису",
            "для переданого в інф.систему терміналу документа було вказано неправильний пароль.",
            "Перевірте відповідність пароля, введеного Вами",
            "на Вашому мобільному пристрої або комп'ютері даному ключу:", "Ключ № 1" }));
    EXPECT_EQ(Message(), QStringLiteral("Під час підпису на порталі було вказано неправильний пароль"));
}

TEST_F(KeyReaderTest, FileNameIsCutToFiveHundredBytesOfTheCodePage)
{
    SetUsers({ { "A", "right" } });
    Form().KeyFileNameEdit->setText(QString(300, QChar(0x0416))); // Cyrillic: one byte each in the code page
    Form().KeyFileNameEdit->setText(Form().KeyFileNameEdit->text() + QString(300, QLatin1Char('x')));
    Read();
    EXPECT_EQ(library.LastFileName().size(), 500u);
}

} // namespace
