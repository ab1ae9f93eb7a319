/*
 * Sends requests straight to HttpCommandProcessing, with no socket, and judges them by the
 * returned Outcome, the journal lines, the reported errors and the number of library calls. The
 * constructor sets server mode and the accepted passwords, then each test goes through Process.
 * The journal, the call counts and the view's counters keep growing within a test, so a test with
 * several requests clears them, subtracts an earlier count or reads the last line.
 */
#include "http_endpoint/HttpCommandProcessing.h"
#include "signing/Base64.h"
#include "support/SubsystemFixture.h"

namespace {

class HttpCommandProcessingTest : public SigningFixture {
public:
    HttpCommandProcessingTest()
    {
        state.HttpServerMode = true;
        // Both spellings are accepted, so a request that only changes the letter case still
        // succeeds and its extra key reads can be counted.
        library.GoodPasswords = { "pw", "Pw" };
    }
    HttpCommandProcessing::Outcome Process(
        const char* Command, const char* Password, const QString& First, const QString& Second = {})
    {
        return processing.HTTPServerRequestCompleted(
            QString::fromUtf8(Command), QString::fromUtf8(Password), First, Second);
    }
    FakeEndpointView endpointView;
    // Members are initialised in the order of their declaration, so endpointView has to stay above
    // this one, which is built from it.
    HttpCommandProcessing processing { endpointView, state, journal, signing, hooks };
};

TEST_F(HttpCommandProcessingTest, ChecksComeInOrder)
{
    struct Case {
        const char* command;
        const char* password;
        QString first;
        const char* status;
    };
    // The second row lacks both data and password and expects the message about data, so data is
    // checked before the password. The third row adds data and gets as far as the password.
    const Case cases[] = {
        { "", "pw", "ZGF0YQ==", "Помилка: не вказана команда для обробки" },
        { "SignExternal", "", "", "Помилка: немає даних для кодування" },
        { "SignExternal", "", "ZGF0YQ==", "Помилка: не вказано пароль до ключа" },
    };
    for (const Case& c : cases) {
        const auto outcome = Process(c.command, c.password, c.first);
        EXPECT_EQ(outcome.Status, QString::fromUtf8(c.status));
        EXPECT_EQ(journal.Lines().last(),
            QStringLiteral("HTTPServerRequestCompleted(): ") + QString::fromUtf8(c.status));
    }
    // The count covers all three rows: a request refused by these checks must not touch the key
    // file.
    EXPECT_EQ(Count("EUReadPrivateKeyFile"), 0);
}

TEST_F(HttpCommandProcessingTest, ASignedRequestIsReportedAndAChangedLetterCaseReadsTheKeyTwice)
{
    auto outcome = Process("SignExternal", "pw", base64::Encode(QStringLiteral("дані")));
    EXPECT_EQ(outcome.Status, QStringLiteral("OK"));
    EXPECT_EQ(outcome.Result, QStringLiteral("TUlJ"));
    EXPECT_EQ(journal.Lines().last(), QStringLiteral("Команда SignExternal оброблена."));
    EXPECT_EQ(endpointView.idleShown, 1) << "the exchange step shown goes back to Idle";
    // The count includes the reads of the first request, so they are subtracted below to leave
    // those caused by "Pw".
    const int reads = Count("EUReadPrivateKeyFile");
    Process("SignExternal", "Pw", base64::Encode(QStringLiteral("дані")));
    EXPECT_EQ(Count("EUReadPrivateKeyFile") - reads, 2);
}

TEST_F(HttpCommandProcessingTest, FailuresGiveTheirStatus)
{
    auto outcome = Process("SignExternal", "wrong", base64::Encode(QStringLiteral("дані")));
    EXPECT_EQ(outcome.Status, QStringLiteral("Помилка: не вдалося зчитати ключ"));
    EXPECT_EQ(journal.Lines().last(),
        QStringLiteral("HTTPServerRequestCompleted(): Помилка: не вдалося зчитати ключ"));

    // A failed library call is reported once, with its long text, on the requester's channel.
    journal.Clear();
    hooks.errorReports.clear();
    // Code 7 makes this library call fail. The requester gets only the description, "seven", while
    // the error report also names the call and the code.
    library.Codes["EUVerifyDataBegin"] = 7;
    library.ErrorDescriptions[7] = "seven";
    outcome = Process("UnSignExternal", "pw", base64::Encode(QStringLiteral("дані")));
    EXPECT_EQ(outcome.Status, QStringLiteral("seven"));
    EXPECT_EQ(hooks.errorReports,
        (std::vector<std::pair<QString, int>> {
            { "Помилка під час виклику EUVerifyDataBegin() : 7 : seven", 0 } }));
    EXPECT_TRUE(journal.Lines().filter(QStringLiteral("HTTPServerRequestCompleted()")).isEmpty());
    // Neither of the two failed requests brings the view back to Idle; the counter is not reset
    // between them.
    EXPECT_EQ(endpointView.idleShown, 0);
}

TEST_F(HttpCommandProcessingTest, VerboseLinesShowTheDataButNeverThePassword)
{
    SetVerbose(true);
    Process("SignExternal", "pw", base64::Encode(QStringLiteral("дані")), QStringLiteral("хвіст"));
    const QStringList bare = journal.BareLines();
    EXPECT_TRUE(journal.Has(QStringLiteral("HTTPServerRequestCompleted() Command=SignExternal")));
    EXPECT_TRUE(bare.contains(QStringLiteral("POSTData2=хвіст")));
    EXPECT_TRUE(journal.Has(QStringLiteral("HTTPServerRequestCompleted() PostDataUncoded:")));
    EXPECT_TRUE(bare.contains(QStringLiteral("PostDataUncoded=дані")));
    // The word has four letters, one byte each in the 8-bit code page; in UTF-8 it would be eight
    // bytes.
    EXPECT_TRUE(bare.contains(QStringLiteral("DataForCryptingBytes=4")));
    EXPECT_TRUE(bare.contains(QStringLiteral("PCharPointer=дані")));
    // The command, the data and the tail do not contain "pw" themselves, so a match could only
    // come from the password.
    for (const QString& line : journal.Lines())
        EXPECT_FALSE(line.contains(QStringLiteral("pw"))) << line.toStdString();
}

TEST_F(HttpCommandProcessingTest, ACommandWordCannotForgeJournalLines)
{
    // Written unchanged, the line break would put the rest at the start of a line of its own,
    // where it reads like an entry with a time stamp.
    Process("Sign\r\n01.01.2026 00:00:00 : forged", "pw", QStringLiteral("eA=="));
    for (const QString& line : journal.Lines())
        EXPECT_FALSE(line.startsWith(QStringLiteral("01.01.2026"))) << line.toStdString();
}

} // namespace
