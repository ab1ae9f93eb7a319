/*
 * Runs whole signing and verifying commands against a scripted signature library and checks what
 * reaches the requester, the journal and the library. A test scripts the library first, by result
 * codes, passwords, notices or reasons, then sends a command through Run and reads the outcome
 * together with the recorded calls, the journal lines and the reported errors. These records and
 * the session's last password last for a whole test, so a test with several runs clears what it
 * counts or compares with an earlier count. The data travels as Base64 and is converted to the
 * Windows-1251 code page before it is signed.
 */
#include "signing/Base64.h"
#include "support/SubsystemFixture.h"

namespace {

class SigningCommandsTest : public SigningFixture {
public:
    // Every test starts in HTTP server mode with two passwords that open the key. Code 7 has a
    // description, so a test that scripts a failure with 7 can expect "seven" as the requester's
    // answer.
    SigningCommandsTest()
    {
        state.HttpServerMode = true;
        library.GoodPasswords = { "pw", "other" };
        library.ErrorDescriptions[7] = "seven";
    }
    SigningOutcome Run(
        const QString& Command, const QString& Password, const QString& Data, const QString& Signature = {})
    {
        // The signature matters to UnSignExternal, which gets data and signature separately.
        // UnSignInternal takes its container in Data, so its callers can leave Signature empty.
        return signing.RunSigningCommand({ Command, Password, Data, Signature }, RequesterPolicy());
    }
    int Reads() const { return Count("EUReadPrivateKeyFile"); }
    QString Data(const char* Text) const { return base64::Encode(QString::fromUtf8(Text)); }
    // The last failure reported on the requester's channel.
    QString LastReport() const
    {
        return hooks.errorReports.empty() ? QString() : hooks.errorReports.back().first;
    }
};

// The number of key reads depends on whether the password differs from session.LastKeyPassword.
// The total goes from 0 to 2 for the first "pw" and to 3 for its repetition.
TEST_F(SigningCommandsTest, TheRemoteKeyRuleReadsTheKeyAgainOnlyForANewPassword)
{
    auto outcome = Run(QStringLiteral("SignExternal"), QStringLiteral("pw"), Data("дані"));
    EXPECT_TRUE(outcome.Success);
    EXPECT_EQ(outcome.Result, QStringLiteral("TUlJ"));
    EXPECT_EQ(Reads(), 2) << "the first request reads twice";
    EXPECT_EQ(library.Passwords(), std::vector<std::string>({ "pw", "pw" }));

    Run(QStringLiteral("SignExternal"), QStringLiteral("pw"), Data("дані"));
    EXPECT_EQ(Reads(), 3) << "the same password reads once";

    outcome = Run(QStringLiteral("SignExternal"), QStringLiteral("wrong"), Data("дані"));
    EXPECT_FALSE(outcome.Success);
    EXPECT_EQ(outcome.Failure, QStringLiteral("Помилка: не вдалося зчитати ключ"));
    // The failed read must leave the remembered password alone. If "wrong" were stored here, the
    // next request with "pw" would count as a change and read the key twice.
    EXPECT_EQ(session.LastKeyPassword, QStringLiteral("pw"));

    // Counted as a difference, because the number of reads the failed request made is not fixed by
    // this test.
    const int before = Reads();
    Run(QStringLiteral("SignExternal"), QStringLiteral("pw"), Data("дані"));
    EXPECT_EQ(Reads() - before, 1) << "the earlier password is no change";
}

TEST_F(SigningCommandsTest, EachFailingLibraryCallEndsTheRunWithItsJournalText)
{
    struct Case {
        const char* command;
        const char* call;
        const char* later; // a call that must not happen after the failure
    };
    // The calls of a command run in the order Begin, Continue, End, and a failure stops the
    // sequence. After a failed verification there is no signer record to give back, so
    // EUFreeSignInfo must not be called either.
    const Case cases[] = {
        { "SignExternal", "EUSignDataContinue", "EUSignDataEnd" },
        { "SignExternal", "EUSignDataEnd", nullptr },
        { "SignInternal", "EUSignDataInternal", nullptr },
        { "UnSignExternal", "EUVerifyDataBegin", "EUVerifyDataContinue" },
        { "UnSignExternal", "EUVerifyDataContinue", "EUVerifyDataEnd" },
        { "UnSignExternal", "EUVerifyDataEnd", "EUFreeSignInfo" },
        { "UnSignInternal", "EUVerifyDataInternal", "EUFreeSignInfo" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.call);
        // All cases share one fixture. Without these resets an earlier case's code would fail the
        // wrong call, and its report would break the check for exactly one report.
        library.Codes.clear();
        library.Codes[c.call] = 7;
        library.Log->clear();
        hooks.errorReports.clear();
        const auto outcome
            = Run(QString::fromLatin1(c.command), QStringLiteral("pw"), Data("x"), QStringLiteral("c2ln"));
        EXPECT_FALSE(outcome.Success);
        // The requester gets the bare description, while the journal text also names the call and
        // the code.
        EXPECT_EQ(outcome.Failure, QStringLiteral("seven"));
        const QString text
            = QStringLiteral("Помилка під час виклику %1() : 7 : seven").arg(QLatin1String(c.call));
        EXPECT_EQ(outcome.JournalText, text);
        ASSERT_EQ(hooks.errorReports.size(), 1u) << "reported once, on the requester's channel";
        // The report carries code 0; the library's own 7 appears in the text and in
        // session.LastLibraryResult.
        EXPECT_EQ(hooks.errorReports[0], std::make_pair(text, 0));
        EXPECT_EQ(session.LastLibraryResult, 7);
        if (c.later) {
            EXPECT_EQ(Count(c.later), 0);
        }
    }
}

TEST_F(SigningCommandsTest, VerificationInEndpointModeNeedsNoKey)
{
    // Any key read would now fail, so the success below shows that verification gets by without
    // one, even with an empty password.
    library.Codes["EUReadPrivateKeyFile"] = 24;
    const auto outcome
        = Run(QStringLiteral("UnSignExternal"), QString(), Data("дані"), QStringLiteral("c2ln"));
    EXPECT_TRUE(outcome.Success);
    EXPECT_EQ(Reads(), 0);
    EXPECT_TRUE(journal.Has(QStringLiteral("Бібліотека ЕЦП доступна...")));
    EXPECT_TRUE(
        QString::fromUtf8(base64::Decode(outcome.Result)).startsWith(QStringLiteral("\"Issuer\":\"\"\r\n")));

    // The library is shut down and kept from starting again, so the next verification has to end
    // with the initialization error. The flag is set before the shutdown, so that no start can
    // succeed after it.
    library.InitializeStarts = false;
    library.EUFinalize();
    const auto failed = Run(QStringLiteral("UnSignInternal"), QString(), QStringLiteral("c2ln"));
    EXPECT_EQ(failed.Failure, QStringLiteral("Помилка: бібліотека криптографії не ініціалізована"));
}

// The decoded result is the length of the recovered data, a line break, the data itself and then
// the signer's text with no separator: "abc" gives 3, CR LF, abc and at once "Issuer". A line
// break closes the whole, which FormatSignerInfo alone does not add. UnSignExternal differs in
// that its result starts with the signer's text.
TEST_F(SigningCommandsTest, UnSignInternalGivesLengthDataAndSigner)
{
    library.SignatureText = "abc";
    const auto outcome
        = Run(QStringLiteral("UnSignInternal"), QStringLiteral("pw"), QStringLiteral("container"));
    ASSERT_TRUE(outcome.Success);
    const QString decoded = QString::fromUtf8(base64::Decode(outcome.Result));
    EXPECT_TRUE(decoded.startsWith(QStringLiteral("3\r\nabc\"Issuer\":\"\"\r\n")));
    EXPECT_TRUE(decoded.endsWith(QStringLiteral("\"Time\":\"\"\r\n")));
    EXPECT_EQ(Count("EUFreeSignInfo"), 1);
}

// Data is refused before the library sees it whenever the signed bytes would differ from what was
// sent: too long for the 20480-byte limit, ended early by a zero byte, or holding a character
// without a place in the code page.
TEST_F(SigningCommandsTest, DataThatWouldBeCutShortIsRefused)
{
    struct Case {
        const char* name;
        QString data;
        QString failure;
    };
    // The limit applies after conversion: 10241 Cyrillic letters are 20482 bytes in UTF-8 but
    // 10241 in the code page, so they pass. The zero-byte case gives its length of 5, as the array
    // would otherwise stop at "ab". The refusal names the first character that does not fit, so 漢
    // is reported and not the later emoji, while € and — do fit. An emoji is named as one code
    // point, not as half of a surrogate pair, and an invalid byte shows up as U+FFFD.
    const Case cases[] = {
        { "20481 bytes", base64::EncodeBytes(QByteArray(20481, 'a')), SigningCommands::DataTooLongText() },
        { "zero byte", base64::EncodeBytes(QByteArray("ab\0cd", 5)), SigningCommands::ZeroByteText() },
        { "nothing Base64 in it", QStringLiteral("@@@@ !"), SigningCommands::NoDataText() },
        { "10241 two-byte characters", base64::Encode(QString(10241, QChar(0x0416))), QString() },
        { "characters the code page lacks", base64::Encode(QStringLiteral("Ціна 5€ — 漢字 😀")),
            SigningCommands::UnmappableText(U'漢') },
        { "an emoji", base64::Encode(QStringLiteral("a😀")), SigningCommands::UnmappableText(U'😀') },
        { "invalid UTF-8", base64::EncodeBytes("a\xff"), SigningCommands::UnmappableText(0xFFFD) },
        { "text the code page holds", base64::Encode(QStringLiteral("Ціна 5€ — «так» № 1")), QString() },
        { "a byte order mark alone", base64::EncodeBytes("\xEF\xBB\xBF"), SigningCommands::NoDataText() },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The calls of accepted cases must not count against the refused ones that follow.
        library.Log->clear();
        const auto outcome = Run(QStringLiteral("SignExternal"), QStringLiteral("pw"), c.data);
        EXPECT_EQ(outcome.Success, c.failure.isEmpty()) << "Cyrillic takes one byte each in the code page";
        EXPECT_EQ(outcome.Failure, c.failure);
        if (!c.failure.isEmpty()) {
            EXPECT_EQ(Count("EUSignDataContinue"), 0);
            EXPECT_EQ(LastReport(), c.failure);
        }
    }
    // Exactly 20480 bytes is the largest accepted size, and the buffer's byte count shows that
    // none were dropped.
    const auto whole = Run(
        QStringLiteral("SignExternal"), QStringLiteral("pw"), base64::EncodeBytes(QByteArray(20480, 'a')));
    EXPECT_TRUE(whole.Success);
    EXPECT_EQ(signing.Buffers().DataForCryptingBytes, 20480);
    // A byte order mark marks the encoding and is not signed.
    EXPECT_TRUE(Run(QStringLiteral("SignExternal"), QStringLiteral("pw"),
        base64::EncodeBytes("\xEF\xBB\xBF"
                            "ab"))
                    .Success);
    // The buffer held 20480 letters a from the run before. Reading it as a C string gives "ab"
    // only if a zero follows the two new bytes. The input literal is split because a and b are hex
    // digits and would otherwise be taken into the \xBF escape.
    EXPECT_EQ(std::string(signing.Buffers().CryptDataBuffer.data()), "ab");

    // A printable character is shown in quotes along with its code, so the user can find it in the
    // text.
    EXPECT_EQ(SigningCommands::UnmappableText(U'漢'),
        QStringLiteral("Помилка: символ \"漢\" (U+6F22) не можна підписати, його немає в кодовій сторінці "
                       "Windows-1251, дані не оброблено"));
    EXPECT_EQ(SigningCommands::UnmappableText(0x85),
        QStringLiteral("Помилка: символ U+0085 не можна підписати, його немає в кодовій сторінці "
                       "Windows-1251, дані не оброблено"))
        << "a control character is named by its code only";

    // A detached signature is checked whole or refused with the same text.
    library.Log->clear();
    // The signature's limit counts the characters of its Base64 text, not the decoded bytes: 20481
    // are refused although they would decode to about 15360 bytes, and 20480 are accepted.
    const auto longSignature = Run(
        QStringLiteral("UnSignExternal"), QStringLiteral("pw"), Data("x"), QString(20481, QLatin1Char('A')));
    EXPECT_EQ(longSignature.Failure, SigningCommands::DataTooLongText());
    EXPECT_EQ(Count("EUVerifyDataBegin"), 0);
    EXPECT_TRUE(Run(
        QStringLiteral("UnSignExternal"), QStringLiteral("pw"), Data("x"), QString(20480, QLatin1Char('A')))
                    .Success);
}

// Command words are case-sensitive, so "signexternal" matches none. The key is still read, twice
// as for any new password, and the run counts as a success with an empty result.
TEST_F(SigningCommandsTest, AnUnknownWordReadsTheKeyAndGivesNothing)
{
    const auto outcome = Run(QStringLiteral("signexternal"), QStringLiteral("pw"), QStringLiteral("x"));
    EXPECT_TRUE(outcome.Success);
    EXPECT_TRUE(outcome.Result.isEmpty());
    EXPECT_EQ(Reads(), 2);
    EXPECT_EQ(Count("EUSignDataContinue") + Count("EUSignDataInternal") + Count("EUVerifyDataBegin"), 0);
}

TEST_F(SigningCommandsTest, VerboseLinesNeverShowThePassword)
{
    SetVerbose(true);
    // A distinctive password, so that finding it in the joined lines can only mean it was written
    // there.
    library.GoodPasswords = { "pw-secret" };
    Run(QStringLiteral("SignExternal"), QStringLiteral("pw-secret"), Data("дані"));
    Run(QStringLiteral("UnSignExternal"), QStringLiteral("pw-secret"), Data("дані"), QStringLiteral("c2ln"));
    const QStringList bare = journal.BareLines();
    EXPECT_TRUE(bare.contains(QStringLiteral("--- DataForCryptingPointer(TempStr)=дані")));
    // The count is in code page bytes: дані has four letters, which would be 8 bytes in UTF-8.
    EXPECT_TRUE(bare.contains(QStringLiteral("--- DataForCryptingBytes=4")));
    EXPECT_TRUE(journal.Has(QStringLiteral("DEBUG -> EUVerifyDataBegin() Data=c2ln")));
    EXPECT_TRUE(journal.Has(QStringLiteral("DEBUG -> EUVerifyDataContinue() Bytes=4")));
    EXPECT_FALSE(journal.Lines().join(QLatin1Char('\n')).contains(QStringLiteral("pw-secret")));
}

// The same failure is run with verbose off and then on. The reasons are set both times, so only
// the switch decides whether they are appended to the journal text and the report.
TEST_F(SigningCommandsTest, WithVerboseOnTheLibrarysReasonsFollowAFailedCallAndANoteIsWritten)
{
    library.Codes["EUSignDataEnd"] = 7;
    library.ErrorReasons = "CMS routines: CMS_final: cms datafinal error";
    const QString failure = QStringLiteral("Помилка під час виклику EUSignDataEnd() : 7 : seven");
    EXPECT_EQ(Run(QStringLiteral("SignExternal"), QStringLiteral("pw"), Data("x")).JournalText, failure);

    SetVerbose(true);
    const auto failed = Run(QStringLiteral("SignExternal"), QStringLiteral("pw"), Data("x"));
    const QString detailed
        = failure + QStringLiteral(" (подробиці: CMS routines: CMS_final: cms datafinal error)");
    EXPECT_EQ(failed.JournalText, detailed);
    EXPECT_EQ(LastReport(), detailed);
    EXPECT_EQ(failed.Failure, QStringLiteral("seven")) << "the requester gets the description alone";

    // A verification that succeeds with something to tell (a time stamp it ignored) writes it.
    library.ErrorReasons = "time stamp ignored: no signer";
    // EUSignDataEnd is still scripted to fail, but verification does not call it, so this run
    // succeeds. The list compared below also shows that the note is written once.
    EXPECT_TRUE(Run(QStringLiteral("UnSignExternal"), QStringLiteral("pw"), Data("x"), QStringLiteral("c2ln"))
                    .Success);
    EXPECT_EQ(journal.Lines().filter(QStringLiteral("time stamp ignored")),
        QStringList { QStringLiteral("time stamp ignored: no signer") });
}

// A signature made without the time stamp its level asks for: the library's notice goes into the
// journal as it is, verbose or not, and only when the library has one.
TEST_F(SigningCommandsTest, ASignatureMadeWithoutItsTimeStampIsSaidInTheJournal)
{
    // One notice for two signings: the first takes it and the second finds none, so the journal
    // must hold a single line.
    library.SigningNotices = { "no time stamp" };
    EXPECT_TRUE(Run(QStringLiteral("SignExternal"), QStringLiteral("pw"), Data("x")).Success);
    EXPECT_TRUE(Run(QStringLiteral("SignInternal"), QStringLiteral("pw"), Data("x")).Success);
    EXPECT_EQ(journal.Lines().filter(QStringLiteral("no time stamp")),
        QStringList { QStringLiteral("no time stamp") });
}

// The library's notice has a line for each authority or revocation source that failed: each its
// own journal line, after a failed signing call too, and after a verification.
TEST_F(SigningCommandsTest, EachLineOfTheLibrarysNoticeIsAJournalLine)
{
    // One entry for each of the three runs below, taken in order; the first splits into two
    // journal lines. Has compares whole lines, so "authority A down again" cannot stand in for
    // "authority A down".
    library.SigningNotices
        = { "authority A down\nresponder B stale", "authority A down again", "responder C unknown" };
    library.Codes["EUSignDataEnd"] = 7;
    EXPECT_FALSE(Run(QStringLiteral("SignExternal"), QStringLiteral("pw"), Data("x")).Success);
    EXPECT_TRUE(journal.Has(QStringLiteral("authority A down")));
    EXPECT_TRUE(journal.Has(QStringLiteral("responder B stale")));
    library.Codes.clear();
    EXPECT_TRUE(Run(QStringLiteral("SignInternal"), QStringLiteral("pw"), Data("x")).Success);
    EXPECT_TRUE(journal.Has(QStringLiteral("authority A down again")));
    EXPECT_TRUE(Run(QStringLiteral("UnSignExternal"), QStringLiteral("pw"), Data("x"), QStringLiteral("c2ln"))
                    .Success);
    EXPECT_TRUE(journal.Has(QStringLiteral("responder C unknown")));
}

// A call's verbose lines are written just before that call. When EUVerifyDataBegin fails, its own
// Data line is therefore present while nothing about EUVerifyDataContinue may appear.
TEST_F(SigningCommandsTest, VerboseLinesOfACallComeOnlyOnceTheCallBeforeItSucceeded)
{
    SetVerbose(true);
    library.Codes["EUVerifyDataBegin"] = 7;
    Run(QStringLiteral("UnSignExternal"), QStringLiteral("pw"), Data("дані"), QStringLiteral("c2ln"));
    EXPECT_TRUE(journal.Has(QStringLiteral("DEBUG -> EUVerifyDataBegin() Data=c2ln")));
    EXPECT_TRUE(journal.Lines().filter(QStringLiteral("EUVerifyDataContinue()")).isEmpty());

    library.Codes.clear();
    // Lines left from the failed run would be found first by the search below.
    journal.Clear();
    Run(QStringLiteral("UnSignExternal"), QStringLiteral("pw"), Data("дані"), QStringLiteral("c2ln"));
    const QStringList lines = journal.Lines();
    // Here 4 is the length of the signature text c2ln; in the Continue lines it is the four code
    // page bytes of дані.
    const auto begin = lines.indexOf(QStringLiteral("DEBUG -> EUVerifyDataBegin() Bytes=4"));
    // A missing line gives -1, and the slice below would then start at the top of the journal.
    ASSERT_GE(begin, 0);
    EXPECT_EQ(lines.mid(begin + 1, 2),
        QStringList(
            { "DEBUG -> EUVerifyDataContinue() Data=дані", "DEBUG -> EUVerifyDataContinue() Bytes=4" }));
}

// A run on a connection thread, which must not touch the window, is endpoint_window_test's.

} // namespace
