#include "http_endpoint/HttpCommandProcessing.h"
#include "signing/Base64.h"
#include "support/KeyUsersFixture.h"

#include <QCheckBox>
#include <QLabel>

namespace {

class HttpCommandProcessingTest : public KeyUsersFixture {
public:
    HttpCommandProcessingTest()
        : processing(program->Views(), State(), Log(), program->Signing())
    {
        State().HttpServerMode = true;
        library.GoodPasswords = { "pw", "Pw" };
    }
    HttpCommandProcessing::Outcome Process(
        const char* Command, const char* Password, const QString& First, const QString& Second = {})
    {
        return processing.HTTPServerRequestCompleted(
            QString::fromUtf8(Command), QString::fromUtf8(Password), First, Second);
    }
    HttpCommandProcessing processing;
};

TEST_F(HttpCommandProcessingTest, ChecksComeInOrder)
{
    struct Case {
        const char* command;
        const char* password;
        QString first;
        const char* status;
    };
    const Case cases[] = {
        { "", "pw", "ZGF0YQ==", "Помилка: не вказана команда для обробки" },
        { "SignExternal", "", "", "Помилка: немає даних для кодування" },
        { "SignExternal", "", "ZGF0YQ==", "Помилка: не вказано пароль до ключа" },
    };
    for (const Case& c : cases) {
        const auto outcome = Process(c.command, c.password, c.first);
        EXPECT_EQ(outcome.Status, QString::fromUtf8(c.status));
        EXPECT_EQ(JournalMessages().last(),
            QStringLiteral("HTTPServerRequestCompleted(): ") + QString::fromUtf8(c.status));
    }
    EXPECT_EQ(Count("EUReadPrivateKeyFile"), 0);
}

TEST_F(HttpCommandProcessingTest, ASignedRequestIsReportedAndAChangedLetterCaseReadsTheKeyTwice)
{
    Form().HTTPStateLabel->setText(QStringLiteral("WaitGetRequest"));
    auto outcome = Process("SignExternal", "pw", base64::Encode(QStringLiteral("дані")));
    EXPECT_EQ(outcome.Status, QStringLiteral("OK"));
    EXPECT_EQ(outcome.Result, QStringLiteral("TUlJ"));
    EXPECT_EQ(JournalMessages().last(), QStringLiteral("Команда SignExternal оброблена."));
    EXPECT_EQ(Form().HTTPStateLabel->text(), QStringLiteral("Idle"));
    const int reads = Count("EUReadPrivateKeyFile");
    Process("SignExternal", "Pw", base64::Encode(QStringLiteral("дані")));
    EXPECT_EQ(Count("EUReadPrivateKeyFile") - reads, 2);
}

TEST_F(HttpCommandProcessingTest, FailuresGiveTheirStatus)
{
    auto outcome = Process("SignExternal", "wrong", base64::Encode(QStringLiteral("дані")));
    EXPECT_EQ(outcome.Status, QStringLiteral("Помилка: не вдалося зчитати ключ"));
    EXPECT_EQ(JournalMessages().last(),
        QStringLiteral("HTTPServerRequestCompleted(): Помилка: не вдалося зчитати ключ"));

    library.Codes["EUVerifyDataBegin"] = 7;
    library.ErrorDescriptions[7] = "seven";
    outcome = Process("UnSignExternal", "pw", base64::Encode(QStringLiteral("дані")));
    EXPECT_EQ(outcome.Status, QStringLiteral("seven"));
    EXPECT_EQ(
        JournalMessages().last(), QStringLiteral("Помилка під час виклику EUVerifyDataBegin() : 7 : seven"));
}

TEST_F(HttpCommandProcessingTest, VerboseLinesShowTheDataButNeverThePassword)
{
    Form().DebugCheckBox->setChecked(true);
    Process("SignExternal", "pw", base64::Encode(QStringLiteral("дані")), QStringLiteral("хвіст"));
    const QStringList lines = JournalLines();
    const QStringList messages = JournalMessages();
    EXPECT_TRUE(messages.contains(QStringLiteral("HTTPServerRequestCompleted() Command=SignExternal")));
    EXPECT_TRUE(lines.contains(QStringLiteral("POSTData2=хвіст")));
    EXPECT_TRUE(messages.contains(QStringLiteral("HTTPServerRequestCompleted() PostDataUncoded:")));
    EXPECT_TRUE(lines.contains(QStringLiteral("PostDataUncoded=дані")));
    EXPECT_TRUE(lines.contains(QStringLiteral("DataForCryptingBytes=4")));
    EXPECT_TRUE(lines.contains(QStringLiteral("PCharPointer=дані")));
    for (const QString& line : lines)
        EXPECT_FALSE(line.contains(QStringLiteral("pw"))) << line.toStdString();
}

TEST_F(HttpCommandProcessingTest, ACommandWordCannotForgeJournalLines)
{
    Process("Sign\r\n01.01.2026 00:00:00 : forged", "pw", QStringLiteral("eA=="));
    for (const QString& line : JournalLines())
        EXPECT_FALSE(line.startsWith(QStringLiteral("01.01.2026"))) << line.toStdString();
}

} // namespace
