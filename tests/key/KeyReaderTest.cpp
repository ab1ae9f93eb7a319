/*
 * Drives the key reader against a scripted signature library and checks each read by its journal
 * lines, its message line, the library calls it made and the outcome its caller gets. A typical
 * test fills the user list, may put a password into the session's buffer, then reads. With an
 * empty buffer the users' passwords are tried in turn; a password in the buffer replaces them all.
 * The last test needs no reader: it checks the session's lock from two threads.
 */
#include "support/SubsystemFixture.h"

#include <cstring>
#include <thread>

namespace {

const QString NoPassword = QStringLiteral("Не введено пароль.");
const QString NotRead = QStringLiteral("Ключ із зовнішнього носія не зчитано.");

class KeyReaderTest : public KeyFixture {
public:
    // "right" is the one password the scripted library accepts; another one fails with code 24.
    // The descriptions become the tail of the journalled failure, as in "24 : bad password".
    KeyReaderTest()
    {
        library.GoodPasswords = { "right" };
        library.ErrorDescriptions[24] = "bad password";
        library.ErrorDescriptions[17] = "no key";
        library.ErrorDescriptions[2] = "no file";
    }
    bool Read(bool Forced = false, KeyReadDisplay Display = KeyReadDisplay::MessageLine,
        const QString& Command = {})
    {
        // As the callers do: the failure stops the service or goes to the requester.
        return keyReader
            .ReadKey(Forced, Display, Command,
                [this](const KeyReadOutcome& Outcome) {
                    // The two flags are handled separately because one outcome can set both: a
                    // forced read whose library does not start asks for a stop and for a report.
                    if (Outcome.StopService)
                        hooks.StopService();
                    if (Outcome.ReportToRequester)
                        hooks.ReturnErrorMessageToServer(Outcome.Text, Outcome.ReportCode);
                })
            .Ready;
    }
    // Password must fit the session's buffer together with its terminating zero. Clearing first
    // removes the tail of a longer password given before, since the copy ends at the terminator.
    void GivePassword(const char* Password)
    {
        session.ClearKeyPasswordBuffer();
        std::strcpy(session.KeyPasswordBuffer.data(), Password);
    }
    QString Message() const { return status.LastMessage(); }
};

TEST_F(KeyReaderTest, TriesEveryUserUntilAPasswordFits)
{
    // The current user's password is tried first, then the trial begins again at the first user.
    // So A, who has no password, is met twice and gives two NoPassword lines before B fails and C
    // fits.
    SetUsers({ { "A", "" }, { "B", "wrong" }, { "C", "right" } });
    EXPECT_TRUE(Read());
    EXPECT_EQ(journal.Lines(), QStringList({ NoPassword, NoPassword, "Ключ готовий до роботи." }));
    // A is missing here: a user without a password costs no library call.
    EXPECT_EQ(library.Passwords(), std::vector<std::string>({ "wrong", "right" }));
    // The trial leaves the index, counted from zero, on the user whose password fitted.
    EXPECT_EQ(state.CurrentUserIndex, 2);
    EXPECT_EQ(keyView.UserName(), QStringLiteral("C"));
    EXPECT_EQ(keyView.password, QStringLiteral("right"));
    EXPECT_EQ(Message(), QString()) << "no error shown";
    EXPECT_EQ(status.keyLinesShown, 1) << "the key line follows";
    EXPECT_EQ(hooks.saves, 0) << "the trial saves nothing";
}

TEST_F(KeyReaderTest, AllPasswordsWrongEndsOnTheLastUser)
{
    // The message line follows the last user of the trial: a password that does not fit gives the
    // first text, a missing one gives the prompt to enter it.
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
        // Without this the code 24 line of the first case would satisfy the journal check of the
        // second.
        journal.Clear();
        session.ClearKeyPasswordBuffer(); // as every caller does before a read with the users' passwords
        SetUsers({ { "A", "wrong" }, { "B", c.lastPassword } });
        EXPECT_FALSE(Read());
        EXPECT_EQ(state.CurrentUserIndex, 1);
        // Searched for anywhere in the journal, because NotRead closes a trial that found no
        // password. In the second case only A can have caused this line.
        EXPECT_TRUE(journal.Has(QStringLiteral("Помилка при зчитуванні ключа: 24 : bad password")));
        EXPECT_EQ(journal.Lines().last(), NotRead);
        EXPECT_EQ(Message(), QString::fromUtf8(c.message));
        EXPECT_EQ(status.messages.back().second, StatusColor::Red);
    }
}

TEST_F(KeyReaderTest, ACodeOtherThanWrongPasswordEndsTheTrial)
{
    SetUsers({ { "A", "x" }, { "B", "y" }, { "C", "right" } });
    // The first 24 answers A's password as the current user's, the second answers A again at the
    // start of the trial, and 17 answers B. C is never reached although its password would fit,
    // because only code 24 lets the trial go on.
    library.QueuedCodes["EUReadPrivateKeyFile"] = { 24, 24, 17 };
    EXPECT_FALSE(Read());
    EXPECT_EQ(library.Passwords(), std::vector<std::string>({ "x", "x", "y" }));
    EXPECT_EQ(journal.Lines().last(), QStringLiteral("Помилка при зчитуванні ключа: 17 : no key"));
    EXPECT_EQ(Message(),
        QStringLiteral("Неправильно вказано розташування або неправильний формат файлу з ключем."));
}

TEST_F(KeyReaderTest, AGivenPasswordIsTheOnlyOneTried)
{
    // A's stored password would fit, so a success here would mean that the reader fell back to the
    // user list after the given password failed.
    SetUsers({ { "A", "right" } });
    GivePassword("wrong");
    EXPECT_FALSE(Read());
    EXPECT_EQ(library.Passwords(), std::vector<std::string>({ "wrong" }));
    // The code line is the last one: NotRead belongs to the trial of the users, which does not
    // take place here.
    EXPECT_EQ(journal.Lines().last(), QStringLiteral("Помилка при зчитуванні ключа: 24 : bad password"));
    EXPECT_EQ(Message(), QString()) << "a given password leaves the message line alone";
}

TEST_F(KeyReaderTest, SharedModeNeverChangesTheUserList)
{
    SetUsers({ { "Суспільний режим роботи", "wrong" }, { "B", "right" } });
    state.SharedMode = true;
    EXPECT_TRUE(Read());
    // The view keeps its selected entry while the state's index moves on to B, whose password
    // fitted. In shared mode the two may therefore differ after a read.
    EXPECT_EQ(keyView.selectedUser, 0);
    EXPECT_EQ(state.CurrentUserIndex, 1);
}

TEST_F(KeyReaderTest, AReadyKeyIsUsedUnlessTheReadIsForced)
{
    SetUsers({ { "A", "right" } });
    ASSERT_TRUE(Read());
    // The second read succeeds without a library call, so the count stays at 1, yet it still
    // writes the ready line.
    EXPECT_TRUE(Read());
    EXPECT_EQ(Count("EUReadPrivateKeyFile"), 1);
    EXPECT_EQ(journal.Lines().last(), QStringLiteral("Ключ готовий до роботи."));
    GivePassword("right");
    // Forcing passes over the ready key and goes back to the library, which raises the count from
    // 1 to 2.
    EXPECT_TRUE(Read(true, KeyReadDisplay::JournalOnly));
    EXPECT_EQ(Count("EUReadPrivateKeyFile"), 2);
}

TEST_F(KeyReaderTest, VerificationCommandsNeedOnlyTheRunningLibrary)
{
    // No user and no password is set up here: these two commands succeed as soon as the library
    // runs and never touch the key.
    for (const char* command : { "UnSignInternal", "UnSignExternal" }) {
        EXPECT_TRUE(Read(false, KeyReadDisplay::JournalOnly, QString::fromLatin1(command)));
        EXPECT_EQ(journal.Lines().last(), QStringLiteral("Бібліотека ЕЦП доступна..."));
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
    // Code 2 on a device has no text of the reader's own, so the library's description is shown.
    // Code 17 names the device parameters for a device, but for the key file it gives the same
    // text as code 2.
    const Case cases[] = {
        { 2, 0, "Неправильно вказано розташування або неправильний формат файлу з ключем." },
        { 2, 7, "no file" },
        { 17, 7,
            "Неправильно вказано параметр \"Розташування ключа\"\r\nабо параметр \"Порядковий № пристрою\"" },
        { 17, 0, "Неправильно вказано розташування або неправильний формат файлу з ключем." },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // Both read functions get the code, so the case fails whichever one its location uses. The
        // user's password would fit, which leaves the code as the only cause.
        library.Codes["EUReadPrivateKeyFile"] = c.code;
        library.Codes["EUReadPrivateKey"] = c.code;
        session.ClearKeyPasswordBuffer();
        SetUsers({ { "A", "right" } });
        keyView.selected = c.entry;
        EXPECT_FALSE(Read());
        EXPECT_EQ(Message(), QString::fromUtf8(c.message));
    }
}

TEST_F(KeyReaderTest, ForcedReadReportsToTheRequester)
{
    // The requester's channel reports the failure: the endpoint with the text, the company server
    // explains a wrong password (code 24) to the portal's user.
    SetUsers({ { "A", "right" } });
    // Both modes must hand over the same text and code; what the channel makes of them is outside
    // the reader.
    for (const bool endpointMode : { true, false }) {
        SCOPED_TRACE(endpointMode);
        journal.Clear();
        hooks.errorReports.clear();
        GivePassword("wrong");
        state.HttpServerMode = endpointMode;
        EXPECT_FALSE(Read(true, KeyReadDisplay::JournalOnly));
        // The failure itself is not journalled: a forced read leaves it to the report.
        EXPECT_EQ(journal.Lines(), QStringList({ "Зчитування ключа..." }));
        ASSERT_EQ(hooks.errorReports.size(), 1u);
        EXPECT_EQ(
            hooks.errorReports[0].first, QStringLiteral("Помилка при зчитуванні ключа: 24 : bad password"));
        EXPECT_EQ(hooks.errorReports[0].second, 24);
        EXPECT_EQ(hooks.stops, 0) << "a forced read does not stop the service";
    }
}

TEST_F(KeyReaderTest, FileNameIsCutToFiveHundredBytesOfTheCodePage)
{
    SetUsers({ { "A", "right" } });
    // Cyrillic: one byte each in the code page.
    keyView.keyFileName = QString(300, QChar(0x0416)) + QString(300, QLatin1Char('x'));
    // The result does not matter, only the name that reached the library. The 600 characters make
    // 600 bytes in the code page, so the cut keeps the 300 Cyrillic letters and 200 of the x's.
    Read();
    EXPECT_EQ(library.LastFileName().size(), 500u);
}

TEST_F(KeyReaderTest, AFailedReadTellsItsOutcomeAndStopsNothingItself)
{
    // What each failure asks of its caller; the caller's handler learns it before the read writes
    // its own lines, and without a handler nothing is stopped or reported.
    struct Case {
        const char* name;
        bool forced;
        int initCode; // EUInitialize's code, 0: the library starts
        const char* password; // the given password, empty: the users' passwords
        bool stop;
        bool report;
        int reportCode;
        const char* text;
    };
    // An unforced read asks for a stop, a forced one for a report, and a library that does not
    // start adds the stop to the forced read too. The report code carries only the read's 24: the
    // start's 5 appears in the text, with 0 as the code.
    const Case cases[] = {
        { "users' passwords, none fits", false, 0, "", true, false, 0,
            "Помилка при зчитуванні ключа: 24 : bad password" },
        { "a given password that does not fit", false, 0, "wrong", true, false, 0,
            "Помилка при зчитуванні ключа: 24 : bad password" },
        { "forced, the password does not fit", true, 0, "wrong", false, true, 24,
            "Помилка при зчитуванні ключа: 24 : bad password" },
        { "the library does not start", false, 5, "", true, false, 0,
            "Помилка ініціалізації бібліотеки EUSignCP.dll. Код помилки: 5" },
        { "forced, the library does not start", true, 5, "right", true, true, 0,
            "Помилка ініціалізації бібліотеки EUSignCP.dll. Код помилки: 5" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A library that already runs would not be started again, and initCode would have no
        // effect.
        library.EUFinalize();
        library.Codes["EUInitialize"] = c.initCode;
        SetUsers({ { "A", "wrong" } });
        GivePassword(c.password);
        journal.Clear();
        const KeyReadOutcome quiet = keyReader.ReadKey(c.forced, KeyReadDisplay::JournalOnly, QString());
        EXPECT_FALSE(quiet.Ready);
        EXPECT_EQ(quiet.StopService, c.stop);
        EXPECT_EQ(quiet.ReportToRequester, c.report);
        EXPECT_EQ(quiet.ReportCode, c.reportCode);
        EXPECT_EQ(quiet.Text, QString::fromUtf8(c.text));
        EXPECT_EQ(hooks.stops, 0);
        EXPECT_TRUE(hooks.errorReports.empty());

        const QStringList linesWithoutHandler = journal.Lines();
        journal.Clear();
        // The second read must begin from the same state as the first, with the library down and
        // the password given again, or the two journals could not be compared.
        library.EUFinalize();
        GivePassword(c.password);
        int failures = 0;
        bool writtenFirst = false;
        keyReader.ReadKey(c.forced, KeyReadDisplay::JournalOnly, QString(), [&](const KeyReadOutcome&) {
            ++failures;
            // Sampled inside the handler, since after the read the line may be there in either
            // order. The journal was cleared above, so the first read's line cannot be found.
            writtenFirst = journal.Has(QString::fromUtf8(c.text));
        });
        EXPECT_EQ(failures, 1);
        EXPECT_FALSE(writtenFirst) << "told before the read writes its failure";
        EXPECT_EQ(journal.Lines(), linesWithoutHandler) << "the handler changes nothing the read writes";
    }
}

TEST_F(KeyReaderTest, ReadKeyAgainFinalizesClearsThePasswordAndReads)
{
    SetUsers({ { "A", "right" } });
    GivePassword("right");
    ASSERT_TRUE(Read());
    GivePassword("stale"); // a request's password left behind: the users' passwords are read again
    const int finalizes = Count("EUFinalize");
    // If "stale" stayed in the buffer, it would be the only password tried and the read would fail
    // with 24.
    const KeyReadOutcome again = keyReader.ReadKeyAgain(KeyReadDisplay::JournalOnly);
    EXPECT_TRUE(again.Ready);
    EXPECT_EQ(Count("EUFinalize"), finalizes + 1);
    EXPECT_EQ(library.Passwords().back(), "right");
    EXPECT_EQ(Count("EUReadPrivateKeyFile"), 2) << "read afresh, not the ready key kept";
    EXPECT_EQ(journal.Lines().last(), QStringLiteral("Ключ готовий до роботи."));
}

TEST(KeySessionTest, TheLockHoldsOffOtherThreadsAndIsReentrant)
{
    ScriptedSignatureLibrary library;
    KeySession session(library);
    auto held = session.Lock();
    {
        // This inner lock ends with the block while the outer one is still held, so the first
        // attempt below also shows that releasing one level does not free the session.
        auto again = session.Lock(); // on the same thread: a reply processed inside a post
        EXPECT_TRUE(again.owns_lock());
    }
    // Starts as true so that the expected false can only come from the other thread.
    bool otherGotIt = true;
    // The attempt needs its own thread, because on this one the reentrant lock would be granted.
    // Joining before the check makes the result complete when it is read.
    std::thread([&] { otherGotIt = session.TryLock().owns_lock(); }).join();
    EXPECT_FALSE(otherGotIt) << "held by this thread";
    held.unlock();
    std::thread([&] { otherGotIt = session.TryLock().owns_lock(); }).join();
    EXPECT_TRUE(otherGotIt) << "free once released";
}

} // namespace
