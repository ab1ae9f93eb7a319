// The exchange folder on the scripted library: request parsing, the folder checks, the answers'
// files and the ways a request waits for a later tick.
#include "folder_exchange/FolderExchange.h"
#include "core/EightBitText.h"
#include "folder_exchange/ClaimOwner.h"
#include "signing/SigningCommands.h"
#include "support/FileSizeLimit.h"
#include "support/SubsystemFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <thread>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using Request = FolderExchange::Request;

TEST(FolderRequestTest, HeaderIsReadByteByByteAndOnlyWholeRequestsCount)
{
    using Shape = FolderExchange::RequestShape;
    // At 66 bytes the two fields differ: the table expects the word back whole, but just 65 bytes
    // of the password.
    const QByteArray word66(66, 'W');
    const QByteArray password66(66, 'p');
    // Parts stays empty in the cases that are not Whole, so the loop also checks that a refused
    // file hands back no command, password or data. WholeFile is false where the bytes are just
    // the beginning of a longer file.
    struct Case {
        const char* Name;
        QByteArray File;
        Shape Expected;
        Request Parts = {};
        bool WholeFile = true;
    };
    // NoData and Unfinished part at a single byte: a file that ends right after the password line
    // has no data, while one more byte that is not followed by CR LF makes it unfinished. In the
    // case read in part the last two bytes go without being CR LF, so "ddd" leaves "d".
    const Case cases[] = {
        { "CR LF lines", "SignExternal\r\npw\r\ndata\r\n", Shape::Whole, { "SignExternal", "pw", "data" } },
        { "CR only lines", "SignExternal\rpw\rdata\r\n", Shape::Whole, { "SignExternal", "pw", "data" } },
        // LF alone ends no line: the word takes 66 bytes, the 67th is skipped as its CR.
        { "LF only lines", "SignExternal\npw\n" + QByteArray(200, 'x') + "\r\n", Shape::Whole,
            { "SignExternal\npw\n" + QByteArray(50, 'x'), QByteArray(65, 'x'), QByteArray(82, 'x') } },
        { "CR LF inside the data", "SignExternal\r\npw\r\na\r\nb\r\n", Shape::Whole,
            { "SignExternal", "pw", "a\r\nb" } },
        { "66-byte password", "SignInternal\r\n" + password66 + "\r\nab\r\n", Shape::Whole,
            { "SignInternal", QByteArray(65, 'p'), "ab" } },
        { "66-byte word", word66 + "\r\npw\r\nab\r\n", Shape::Whole, { word66, "pw", "ab" } },
        { "zero bytes in the data", QByteArray("SignExternal\r\n\r\na\0b\0\r\n", 22), Shape::Whole,
            { "SignExternal", "", QByteArray("a\0b\0", 4) } },
        { "empty data", "SignExternal\r\npw\r\n\r\n", Shape::Whole, { "SignExternal", "pw", "" } },
        // The end of a longer file was not read: its data is too long whatever that end is.
        { "file read in part", "SignExternal\r\npw\r\nddd", Shape::Whole, { "SignExternal", "pw", "d" },
            false },
        { "header only", "SignExternal\r\npw\r\n", Shape::NoData },
        { "empty file", "", Shape::NoData },
        // Not ended by CR LF: never cut, whatever the last bytes are.
        { "no closing CR LF", "SignExternal\r\npw\r\ndata", Shape::Unfinished },
        { "closing CR alone", "SignExternal\r\npw\r\ndata\r", Shape::Unfinished },
        { "closing LF alone", "SignExternal\r\npw\r\ndata\n", Shape::Unfinished },
        { "header and one byte", "SignExternal\r\npw\r\nx", Shape::Unfinished },
        { "cut in the header", "SignExternal\r\npw", Shape::Unfinished },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Request parsed;
        // Stops the test at the first wrong shape, since the fields compared below mean little
        // then.
        ASSERT_EQ(FolderExchange::ParseRequest(c.File, parsed, c.WholeFile), c.Expected);
        EXPECT_EQ(parsed.Command, c.Parts.Command);
        EXPECT_EQ(parsed.Password, c.Parts.Password);
        EXPECT_EQ(parsed.Data, c.Parts.Data);
    }
}

// An owner is made of a host, a boot, a process-id namespace, a process id and a start time. The
// table changes one of them at a time and checks whether the owner then counts as ended, which
// decides if its leftovers may be taken over.
TEST(ClaimOwnerTest, OwnersReadBackAndOnlyEndedOnesCount)
{
    const ClaimOwner& self = ClaimOwner::Self();
    EXPECT_EQ(ClaimOwner::Parse(self.Text()), self);
    EXPECT_NE(self.Start, 0u);
    // Swaps the first hex digit for a different one and keeps the length, so the changed owner can
    // still be written and parsed: "7a" becomes "0a" and "0a" becomes "1a".
    const auto other = [](std::string Hex) {
        Hex[0] = Hex[0] == '0' ? '1' : '0';
        return Hex;
    };
    struct Case {
        const char* Name;
        std::function<void(ClaimOwner&)> Change;
        bool Ended;
    };
    // A process id can be used again, so the same id with another start time means that the old
    // process is gone. For another computer or namespace nothing can be looked up here, so such an
    // owner must count as running. The value 1ULL << 40 has 32 zero low bits: cut to a 32-bit
    // process id it would turn into 0 instead of being seen as out of range.
    const Case cases[] = {
        { "this program", [](ClaimOwner&) {}, false },
        { "a later process with its id", [](ClaimOwner& O) { ++O.Start; }, true },
        { "an earlier boot", [&](ClaimOwner& O) { O.Boot = other(O.Boot); }, true },
        { "another computer", [&](ClaimOwner& O) { O.Host = other(O.Host); }, false },
        { "another process-id namespace", [](ClaimOwner& O) { ++O.Namespace; }, false },
        { "process id 0", [](ClaimOwner& O) { O.Pid = 0; }, true },
        { "a process id no process has", [](ClaimOwner& O) { O.Pid = INT_MAX; }, true },
        { "beyond a process id", [](ClaimOwner& O) { O.Pid = 1ULL << 40; }, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        ClaimOwner owner = self;
        c.Change(owner);
        EXPECT_EQ(owner.Ended(), c.Ended);
        // Even owners that cannot exist must survive being written and read back, as the name of a
        // leftover is the sole record of them.
        EXPECT_EQ(ClaimOwner::Parse(owner.Text()), owner);
    }

    // Only what Text writes is an owner; a leftover's name is an owner, '-' and an ending.
    const std::string text = self.Text();
    // One owner must have one spelling, so upper-case hex digits, leading zeros, a sign and a
    // space are refused, though common number parsers take some of them. 18446744073709551616 is 2
    // to the 64th, one more than 64 bits can hold, and must not wrap round to 0. rfind('.') cuts
    // off the last field so that another can be put in its place.
    for (const std::string& bad : { std::string(), std::string("x"), text + ".1", text + "x",
             "ABCDEF01" + text.substr(8), "0" + text, text.substr(0, text.rfind('.')) + ".01",
             text.substr(0, text.rfind('.')) + ".18446744073709551616",
             text.substr(0, text.rfind('.')) + ".-1", text.substr(0, text.rfind('.')) + ". 1" })
        EXPECT_FALSE(ClaimOwner::Parse(bad)) << bad;
    // Asserted, because the next line reads through the optional.
    ASSERT_TRUE(LeftoverName::Parse(text + "-abc1"));
    EXPECT_EQ(LeftoverName::Parse(text + "-abc1")->Ending, "abc1");
    // The ending becomes part of a file name, so a slash in it would point into another folder. An
    // ending of 33 characters is refused as too long.
    for (const std::string& bad : { text, text + "-", text + "-ABC", text + "-a/b", std::string("-abc"),
             text + "-" + std::string(33, 'a') })
        EXPECT_FALSE(LeftoverName::Parse(bad)) << bad;
}

// Runs the exchange on a real temporary folder, with scripted doubles for the library, the views
// and the hooks. A test puts files into the folder, calls Tick once for each timer tick it wants
// to imitate, and then looks at the files, the journal and the library's call counts.
class FolderExchangeTest : public SigningFixture {
public:
    FolderExchangeTest()
    {
        GiveKeyUser();
        folderView.folder = folder.path();
        folderView.switchOn = true;
        folderView.timerOn = true;
    }
    QString File(const QString& Name) const { return QDir(folder.path()).filePath(Name); }
    // Written under another name and renamed in, as callers are told to.
    void Put(const QString& Name, const QByteArray& Bytes)
    {
        QFile file(File(QStringLiteral(".writing")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(Bytes);
        file.close();
        // A complete file, written a while ago: taken at the first look.
        const timespec written[2] = { { 0, UTIME_OMIT }, { ::time(nullptr) - 2, 0 } };
        // The time of last access is left as it is and the modification time is set 2 seconds
        // back. Without this a fresh file would look as if it were still being written, and tests
        // would need one more tick.
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file.fileName()).constData(), written, 0), 0);
        // QFile::rename does not replace an existing file, so the name must be free: tests that
        // plant the same file again remove it first. A failed ASSERT leaves just this helper, and
        // the calling test goes on.
        ASSERT_TRUE(QFile::rename(file.fileName(), File(Name)));
    }
    void PutRequest(
        const QByteArray& Command, const QByteArray& Data = "data", const QByteArray& Password = "pw")
    {
        // The three parts in the order the parser reads them. The closing CR LF belongs to the
        // format and not to the data, so the default request carries 4 bytes to sign.
        Put(FolderExchange::RequestFileName, Command + "\r\n" + Password + "\r\n" + Data + "\r\n");
    }
    // An absent file and an empty one both read as an empty array; a test that has to tell them
    // apart asks Has as well.
    QByteArray Read(const QString& Name) const
    {
        QFile file(File(Name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    // exists() follows links and is false for one whose target is gone, so links are asked for
    // separately.
    bool Has(const QString& Name) const
    {
        return QFileInfo(File(Name)).exists() || QFileInfo(File(Name)).isSymLink();
    }
    // Calls the check directly instead of waiting for a timer, so a test decides exactly how many
    // ticks pass.
    void Tick() { exchange.CheckFolder(); }
    // Nothing stopped: neither the service nor the company server's polling, nor the display.
    void ExpectNothingStopped() const
    {
        EXPECT_EQ(hooks.stops, 0);
        EXPECT_EQ(hooks.pollingStops, 0);
        EXPECT_EQ(status.serviceStateShown, 0);
    }

    FakeFolderView folderView;
    FolderExchange exchange { folderView, state, journal, status, signing, dialogs, hooks };
    QTemporaryDir folder;
    const QString result = FolderExchange::ResultFileName;
    const QString error = FolderExchange::ErrorFileName;
    const QString request = FolderExchange::RequestFileName;
};

// The plain successful path: the request is consumed, the text the scripted library returns as a
// signature lands in the result file unchanged, and the journal has a line before and a line after
// the work.
TEST_F(FolderExchangeTest, SignedRequestLeavesTheLibraryTextAndIsGone)
{
    PutRequest("SignExternal");
    Tick();
    EXPECT_FALSE(Has(request));
    EXPECT_EQ(Read(result), QByteArray("TUlJ"));
    EXPECT_FALSE(Has(error));
    EXPECT_TRUE(journal.Has(QStringLiteral("Обробка команди SignExternal...")));
    EXPECT_EQ(journal.Lines().last(), QStringLiteral("Команда SignExternal оброблена."));
    EXPECT_EQ(exchange.ErrorFilePath(), File(error));
    // Hidden files are listed too, so a temporary whose name starts with a dot would be counted;
    // the one file left is the result.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size(), 1) << "no temporary left";
}

TEST_F(FolderExchangeTest, BadPasswordsAreRefusedAndNeverStopTheCompanyExchange)
{
    // The company exchange runs with the key read from the stored user's password.
    ASSERT_TRUE(keyReader.ReadKey(false, KeyReadDisplay::JournalOnly, QString()).Ready);
    // Puts the company exchange in the running state, so that a refused password from the folder
    // would have something to stop.
    status.exchangeRuns = true;
    ASSERT_TRUE(session.KeyAvailable());

    const QString refused = FolderExchange::PasswordRefusedText();
    const QString missing = FolderExchange::PasswordMissingText();
    const QString zero = SigningCommands::ZeroByteText();
    // The stored user's password would read the key; so the empty password comes after a drop.
    // The key's own password with a zero byte and more after it must not read the key either.
    for (const auto& [password, text] : { std::pair<QByteArray, QString> { "bad", refused }, { "", missing },
             { "bad", refused }, { "bad", refused }, { "", missing }, { QByteArray("pw\0bad", 6), zero } }) {
        SCOPED_TRACE(password.toStdString());
        journal.Clear();
        // The key is already read at this point, yet the password in the request still has to be
        // checked: a ready key must not let a wrong password through.
        PutRequest("SignExternal", "data", password);
        Tick();
        EXPECT_FALSE(Has(request));
        EXPECT_FALSE(Has(result));
        // The caller's file holds the text in the 8-bit code page, while the journal gets the same
        // text as Unicode.
        EXPECT_EQ(Read(error), QByteArray::fromStdString(TextTo8Bit(text)));
        EXPECT_TRUE(journal.Has(text));
        ExpectNothingStopped();
        EXPECT_TRUE(hooks.errorReports.empty()) << "nothing reported to the company server";
        EXPECT_TRUE(session.KeyAvailable());
    }
    // Counted over the six refused requests together: none of them came as far as signing.
    EXPECT_EQ(Count("EUSignDataContinue"), 0);
    for (const std::string& tried : library.Passwords())
        EXPECT_NE(tried, "") << "an empty password reads nothing";

    // The refusals leave nothing behind that would block a caller with the right password.
    PutRequest("SignExternal");
    Tick();
    EXPECT_EQ(Read(result), QByteArray("TUlJ"));
}

TEST_F(FolderExchangeTest, KeyThatCannotBeReadGetsAnErrorFile)
{
    // Codes makes the named library call return 2 and ErrorDescriptions supplies the text for that
    // code; both show up in the error file as "2 : no file".
    library.Codes["EUReadPrivateKeyFile"] = 2;
    library.ErrorDescriptions[2] = "no file";
    PutRequest("SignInternal");
    Tick();
    EXPECT_EQ(Read(error),
        QByteArray::fromStdString(TextTo8Bit(QStringLiteral("Помилка при зчитуванні ключа: 2 : no file"))));
    EXPECT_FALSE(Has(result));
    ExpectNothingStopped();
    EXPECT_TRUE(hooks.errorReports.empty());
}

// An unknown command is not an error here: the caller gets a result file with nothing in it, and
// the journal names the word it sent.
TEST_F(FolderExchangeTest, UnknownWordGetsAnEmptyResultAndASafeJournalLine)
{
    // Lines ended by LF alone: the word runs to 66 bytes and is no command.
    library.GoodPasswords.clear();
    Put(request, "SignExternal\npw\n" + QByteArray(200, 'x') + "\r\n");
    Tick();
    // Both checks are needed, because Read alone would also be empty if there were no file.
    EXPECT_TRUE(Has(result));
    EXPECT_TRUE(Read(result).isEmpty());
    // The word is the 16 bytes of the two short lines and the first 50 of the x's, 66 in all. Its
    // line feeds are journaled as '?', so that text from a request cannot start a journal line of
    // its own.
    EXPECT_EQ(journal.Lines().last(),
        QStringLiteral("Команда SignExternal?pw?") + QString(50, QLatin1Char('x'))
            + QStringLiteral(" оброблена."));
}

TEST_F(FolderExchangeTest, HeaderOnlyRequestIsDroppedAndOldAnswersAreRemoved)
{
    // Planted so that the test can see them go: a dropped request gets no answer, and the caller
    // must not mistake these for one.
    Put(result, "old result");
    Put(error, "old error");
    Put(request, "SignExternal\r\npw\r\n");
    Tick();
    EXPECT_FALSE(Has(request));
    EXPECT_FALSE(Has(result));
    EXPECT_FALSE(Has(error));
    EXPECT_EQ(Count("EUSignDataContinue"), 0);
}

TEST_F(FolderExchangeTest, RequestWithoutTheClosingLineEndIsRefusedNeverCut)
{
    // The same text is expected for the three files below, whether the cut falls in the data,
    // inside the closing line end or in the header.
    const QByteArray unfinished
        = QByteArray::fromStdString(TextTo8Bit(FolderExchange::UnfinishedRequestText()));
    for (const QByteArray& file : { QByteArray("SignExternal\r\npw\r\ndata"),
             QByteArray("SignInternal\r\npw\r\ndata\r"), QByteArray("SignExternal\r\npw") }) {
        SCOPED_TRACE(file.toStdString());
        journal.Clear();
        // Put back for each file, because the refusal before it removed the result; an old result
        // next to the new error file could be taken for the answer.
        Put(result, "old result");
        Put(request, file);
        Tick();
        EXPECT_FALSE(Has(request));
        EXPECT_FALSE(Has(result)) << "the last request's answer is gone";
        EXPECT_EQ(Read(error), unfinished);
        EXPECT_EQ(journal.Lines(), QStringList { FolderExchange::UnfinishedRequestText() });
    }
    // The shape is checked ahead of the password and the key, so an unfinished file costs no
    // library call.
    EXPECT_EQ(Count("EUReadPrivateKeyFile") + Count("EUReadPrivateKey"), 0) << "not even the key is read";
    EXPECT_EQ(Count("EUSignDataContinue") + Count("EUSignDataInternal"), 0);

    // With its closing CR LF the same request is signed as before, and only those two bytes go.
    PutRequest("SignExternal", "data");
    Tick();
    EXPECT_EQ(Read(result), QByteArray("TUlJ"));
    EXPECT_FALSE(Has(error));
    // "data" alone is 4 bytes; a count of 6 would mean that the closing CR LF was signed too.
    EXPECT_EQ(signing.Buffers().DataForCryptingBytes, 4);
}

TEST_F(FolderExchangeTest, PausedWriterIsRefusedAsUnfinishedNeverCut)
{
    // A writer that neither renames nor locks pauses before its last bytes for longer than the
    // settle time: two looks a tick apart find the file unchanged. A long tick, so that only the
    // two looks count.
    folderView.timerInterval = 60000;
    // Written straight under the request's name, without Put, so its modification time is the
    // present and the exchange has to judge by what changes between looks.
    const int fd = ::open(QFile::encodeName(File(request)).constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // The cut matters here: signed as it stands, the text would name account 12345, while the
    // writer's last bytes make it 123456789.
    const QByteArray head = "SignExternal\r\npw\r\nPayment 1000 UAH to account 12345";
    ASSERT_EQ(::write(fd, head.constData(), static_cast<std::size_t>(head.size())), head.size());
    Tick();
    EXPECT_TRUE(Has(request)) << "still changing at the first look";
    // Nothing changed since the first look, so the file counts as settled and is claimed; the
    // absent CR LF is then what keeps it from being signed.
    Tick();
    EXPECT_FALSE(Has(request));
    EXPECT_EQ(Read(error), QByteArray::fromStdString(TextTo8Bit(FolderExchange::UnfinishedRequestText())));

    // The writer's last bytes reach the claimed file, which is gone: nothing more happens.
    ASSERT_EQ(::write(fd, "6789\r\n", 6), 6);
    ::close(fd);
    // The descriptor still leads to the file that was claimed and removed, so the late write
    // succeeds but creates nothing under the request's name.
    Tick();
    EXPECT_FALSE(Has(request));
    EXPECT_FALSE(Has(result));
    EXPECT_EQ(Count("EUSignDataContinue"), 0) << "no part of it signed";
}

// Another program on the same folder, with its own state, library and views. Meanwhile runs once
// while it looks at a request, between its look and its claim, as the other program's tick can.
class SecondProgram {
public:
    // A folder view whose TimerInterval doubles as a way in: the exchange asks for the interval
    // while it looks at a request, and that is the moment the other program is let in. If the
    // exchange asked for it at another point, the tests below would pass without reaching the
    // race.
    class View final : public FolderView {
    public:
        bool SwitchOn() const override { return true; }
        void TurnSwitchOff() override { }
        bool TimerOn() const override { return true; }
        void SetTimerOn(bool) override { }
        int TimerInterval() const override
        {
            // The hook is taken out before it runs, so a further question about the interval does
            // not run it again. It is mutable because TimerInterval is const.
            if (meanwhile)
                std::exchange(meanwhile, nullptr)();
            return 500;
        }
        QString Folder() const override { return folder; }
        void ShowFolder(const QString&) override { }
        void AskForFolder() override { }
        bool PasswordGiven() const override { return true; }

        QString folder;
        mutable std::function<void()> meanwhile;
    };

    explicit SecondProgram(const QString& Folder)
    {
        view.folder = Folder;
        library.GoodPasswords = { "pw" };
    }

    // The order of the members matters: the later ones are constructed from the earlier ones, as
    // keyReader is from session and mediaList, and exchange from nearly everything above it.
    ServiceState state;
    ScriptedSignatureLibrary library;
    ScriptedDialogs dialogs;
    FakeJournal journal;
    FakeStatusView status;
    FakeServiceHooks hooks;
    FakeKeyView keyView;
    KeySession session { library };
    KeyMediaList mediaList { keyView, session, library, journal, dialogs };
    KeyReader keyReader { keyView, state, session, library, journal, status, mediaList };
    FakeSigningView signingView;
    SigningCommands signing { signingView, state, library, journal, keyReader };
    View view;
    FolderExchange exchange { view, state, journal, status, signing, dialogs, hooks };
};

// Two programs see the same request and one of them claims it first. The loser must sign nothing,
// journal nothing and leave the folder as the winner and the caller made it.
TEST_F(FolderExchangeTest, ProgramThatLosesTheClaimLeavesTheRequestToTheOther)
{
    // The second program has looked at the request; before it claims it, this program claims it
    // and answers it, and the caller acts on the answer.
    struct Case {
        const char* Name;
        std::function<void()> Caller;
        QByteArray ResultAfter;
        bool RequestAfter;
    };
    // What the caller does between the winner's answer and the loser's claim. In the last case a
    // new request stands under the same name, so the loser finds a file there, but not the one it
    // looked at.
    const Case cases[] = {
        { "the answer not read yet", [] {}, "TUlJ", false },
        { "the answer read and deleted", [&] { QFile::remove(File(result)); }, "", false },
        { "the next request put",
            [&] {
                QFile::remove(File(result));
                PutRequest("SignInternal", "next");
            },
            "", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        SecondProgram second(folder.path());
        // The case before may have left a result, and Put cannot rename onto an existing file.
        QFile::remove(File(result));
        Put(result, "old result");
        PutRequest("SignExternal");
        // This program's library is shared by the cases and its counts add up, so the check below
        // compares with the count from before. The second program is built anew for each case, and
        // its counts start at 0.
        const int signedHere = Count("EUSignDataContinue");
        // Runs inside second.exchange.CheckFolder(): this program's whole tick and the caller's
        // reaction are over before the second program goes on to its claim.
        second.view.meanwhile = [&] {
            Tick();
            c.Caller();
        };
        second.exchange.CheckFolder();
        EXPECT_EQ(Count("EUSignDataContinue"), signedHere + 1) << "signed once, by the claimer";
        EXPECT_EQ(second.library.Calls("EUSignDataContinue") + second.library.Calls("EUSignDataInternal"), 0);
        EXPECT_EQ(second.library.Calls("EUReadPrivateKeyFile") + second.library.Calls("EUReadPrivateKey"), 0);
        EXPECT_EQ(second.journal.Lines(), QStringList {}) << "no trace of the lost claim";
        EXPECT_EQ(Read(result), c.ResultAfter) << "the claimer's answer stays, and no answer comes back";
        EXPECT_FALSE(Has(error));
        EXPECT_EQ(Has(request), c.RequestAfter);
    }
    // The next request went back whole and is answered at the next tick.
    EXPECT_EQ(Read(request), QByteArray("SignInternal\r\npw\r\nnext\r\n"));
    // Answers the request left over from the last case, which asked for SignInternal and so shows
    // up under another library call than the ones before.
    Tick();
    EXPECT_EQ(Count("EUSignDataInternal"), 1);
    EXPECT_TRUE(Has(result));
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList { result })
        << "no claimed request left";
}

// A failure late in the signing, at its last call, must still leave an error file and no result.
TEST_F(FolderExchangeTest, FailedCallWritesTheErrorFileCutTo4000Bytes)
{
    library.Codes["EUSignDataEnd"] = 7;
    // In the code page one letter takes one byte, so 5000 of them are well past the limit and the
    // cut at 4000 bytes splits no letter.
    library.ErrorDescriptions[7] = std::string(5000, '\xE0'); // 'а' in the code page
    PutRequest("SignExternal");
    Tick();
    const QString text = SigningCommands::CallFailureText("EUSignDataEnd", 7, QString(5000, QChar(0x0430)));
    EXPECT_EQ(Read(error), QByteArray::fromStdString(TextTo8Bit(text)).left(4000));
    EXPECT_FALSE(Has(result));
    EXPECT_TRUE(journal.Has(text)) << "the journal keeps the whole text";
}

TEST_F(FolderExchangeTest, OversizedRequestIsRefusedWithAnErrorFile)
{
    // 1,048,576 bytes of data, to which the command, the password and the line ends add 20 more.
    PutRequest("SignExternal", QByteArray(1024 * 1024, 'd'));
    Tick();
    EXPECT_FALSE(Has(request));
    EXPECT_EQ(Read(error), QByteArray::fromStdString(TextTo8Bit(SigningCommands::DataTooLongText())));
    EXPECT_EQ(Count("EUSignDataContinue"), 0);
    // The size is judged before the key is touched, as the call count of 0 shows.
    EXPECT_EQ(Count("EUReadPrivateKeyFile"), 0);
}

TEST_F(FolderExchangeTest, SecondFileOfTheCheck)
{
    // Missing: no trace but the request's absence.
    PutRequest("UnSignExternal");
    // The command needs a second file with the signed data. Without it the request is still
    // consumed, so it does not come up again at later ticks.
    Tick();
    EXPECT_FALSE(Has(request));
    EXPECT_FALSE(Has(result));
    EXPECT_FALSE(Has(error));

    // Empty: an error file naming it.
    PutRequest("UnSignExternal");
    Put(FolderExchange::SignedDataFileName, "");
    Tick();
    EXPECT_EQ(Read(error),
        QByteArray::fromStdString(
            TextTo8Bit(QStringLiteral("Помилка обробки команди UnSignExternal : немає файлу з підписаними "
                                      "даними ZBRT_Sign_Data2.txt."))));

    // Present: read, deleted and checked.
    PutRequest("UnSignExternal");
    Put(FolderExchange::SignedDataFileName, "signed");
    Tick();
    // The second file is consumed along with the request, so a later check cannot use it by
    // mistake.
    EXPECT_FALSE(Has(FolderExchange::SignedDataFileName));
    EXPECT_FALSE(Has(error));
    // A check returns a description of the signature instead of a signature text, so the test
    // looks for one of its fields.
    EXPECT_TRUE(Read(result).contains("\"Issuer\""));
    EXPECT_EQ(Count("EUVerifyDataContinue"), 1);
}

TEST_F(FolderExchangeTest, FolderChecks)
{
    struct Case {
        const char* Name;
        QString Folder;
        bool PasswordGiven;
        bool TimerAfter;
        QStringList Lines;
    };
    const QString guidance = QStringLiteral("Для формування ЕЦП в режимі \"Використання обміну файлами\" "
                                            "необхідно вказати доступний каталог обміну ");
    // The stop is the same in both cases; a password that is already given just shortens the
    // second line, which then asks for the folder alone.
    const Case cases[] = {
        { "empty text, empty password", QString(), false, false,
            { QStringLiteral("Не вказано каталог обміну."),
                guidance + QStringLiteral("та ввести пароль для доступу до ключів .") } },
        { "empty text, a password", QString(), true, false,
            { QStringLiteral("Не вказано каталог обміну."), guidance + QStringLiteral(".") } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The cases share one fixture and the tick turns the switch and the timer off, so the
        // flags, the counters and the journal are set anew for each.
        folderView.passwordGiven = c.PasswordGiven;
        folderView.folder = c.Folder;
        folderView.switchOn = true;
        folderView.timerOn = true;
        folderView.askedForFolder = 0;
        status.serviceStateShown = 0;
        journal.Clear();
        Tick();
        EXPECT_EQ(journal.Lines(), c.Lines);
        EXPECT_EQ(status.serviceStateShown, 1) << "the display shows the stop";
        EXPECT_EQ(folderView.askedForFolder, 1);
        EXPECT_FALSE(folderView.switchOn);
        EXPECT_EQ(folderView.timerOn, c.TimerAfter);
        // The switch is off by now, so a second tick must not repeat the lines or ask for the
        // folder again.
        Tick();
        EXPECT_EQ(journal.Lines(), c.Lines) << "an unchecked switch does nothing";
    }
}

// Unlike an empty folder field, a folder that cannot be reached may come back, so it turns nothing
// off.
TEST_F(FolderExchangeTest, VanishedFolderIsWaitedForWithTheSwitchOn)
{
    // Removed, then made again: told once, the switch and the timer stay on, and the next request
    // is answered as soon as the folder is back.
    const QString missing = QStringLiteral("Немає доступу до каталогу обміну: \"") + folder.path() + u'"';
    ASSERT_TRUE(QDir(folder.path()).removeRecursively());
    Tick();
    Tick();
    // Two ticks, one line: the loss is told when it is first seen and not at each tick.
    EXPECT_EQ(journal.Lines(), QStringList { missing });
    EXPECT_EQ(status.LastMessage(), FolderExchange::FolderMissingText());
    EXPECT_TRUE(folderView.switchOn);
    EXPECT_TRUE(folderView.timerOn);
    ExpectNothingStopped();

    // The same path is made anew, so the exchange has to notice the return by itself; nobody
    // chooses the folder again.
    ASSERT_TRUE(QDir().mkpath(folder.path()));
    PutRequest("SignExternal");
    Tick();
    EXPECT_EQ(Read(result), QByteArray("TUlJ"));
    EXPECT_TRUE(journal.Has(QStringLiteral("Каталог обміну знову доступний: \"") + folder.path() + u'"'));

    // Gone again: told again, once.
    ASSERT_TRUE(QDir(folder.path()).removeRecursively());
    Tick();
    Tick();
    // The journal was not cleared, so 2 is one line for each time the folder vanished. The return
    // in between has to reset what was told, or the second loss would go unmentioned.
    EXPECT_EQ(journal.Lines().count(missing), 2);
    ASSERT_TRUE(QDir().mkpath(folder.path()));
}

TEST_F(FolderExchangeTest, UncheckedSwitchLeavesTheRequestAndCheckingResumes)
{
    // A request that arrives while the switch is off is neither answered nor removed; it waits in
    // the folder.
    folderView.switchOn = false;
    PutRequest("SignInternal");
    Tick();
    EXPECT_TRUE(Has(request));
    folderView.switchOn = true;
    Tick();
    EXPECT_FALSE(Has(request));
    EXPECT_TRUE(Has(result));

    // The switch turned on while the timer is off starts it.
    folderView.timerOn = false;
    // Called by hand, as nothing in this fixture reacts to a change of switchOn.
    exchange.FollowFolderSwitch();
    EXPECT_TRUE(folderView.timerOn);
    folderView.switchOn = false;
    folderView.timerOn = false;
    exchange.FollowFolderSwitch();
    EXPECT_FALSE(folderView.timerOn) << "turned off, it starts nothing";
}

TEST_F(FolderExchangeTest, LockHeldElsewhereLeavesTheRequestForALaterTick)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool release = false;
    // Holds the signing lock from another thread while this one ticks. The tick has to give up at
    // once and not wait: the thread lets go when release is set, and that happens after the tick
    // has returned.
    std::thread signer([&] {
        auto signingLock = session.Lock();
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        // Waiting gives up the small mutex but keeps the signing lock. The condition is checked
        // again after each wake-up, so a stray one does not end the hold early.
        changed.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock(mutex);
        // The tick must not start before the lock is really taken, or it would find it free and
        // answer the request.
        changed.wait(lock, [&] { return held; });
    }
    Put(result, "old result");
    PutRequest("SignExternal");
    Tick();
    EXPECT_TRUE(Has(request));
    // The old answer stays as long as the request is not taken, so a postponed tick leaves no sign
    // in the folder.
    EXPECT_EQ(Read(result), QByteArray("old result"));
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    changed.notify_all();
    signer.join();
    Tick();
    EXPECT_FALSE(Has(request));
    EXPECT_EQ(Read(result), QByteArray("TUlJ"));
}

TEST_F(FolderExchangeTest, RequestHeldByItsWriterWaits)
{
    Put(result, "old result");
    PutRequest("SignExternal");
    const int fd = ::open(QFile::encodeName(File(request)).constData(), O_RDWR);
    ASSERT_GE(fd, 0);
    // flock belongs to the opened file and not to the process, so this lock also stands in the way
    // of the exchange in the same process. Put made the file look old, so the lock alone holds the
    // request back.
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    Tick();
    EXPECT_TRUE(Has(request));
    EXPECT_EQ(Read(result), QByteArray("old result"));
    ::flock(fd, LOCK_UN);
    ::close(fd);
    Tick();
    EXPECT_FALSE(Has(request));
    EXPECT_EQ(Read(result), QByteArray("TUlJ"));
}

TEST_F(FolderExchangeTest, LinkInPlaceOfTheResultIsReplacedNotFollowed)
{
    const QString outside = folder.filePath(QStringLiteral("outside.txt"));
    Put(QStringLiteral("outside.txt"), "untouched");
    // The link appears while the request is processed, after the old answers were removed.
    library.OnRead = [&] { QFile::link(outside, File(result)); };
    PutRequest("SignExternal");
    Tick();
    // Opening the result's name for writing would follow the link and overwrite this file; the
    // answer must take the place of the link itself.
    EXPECT_EQ(Read(QStringLiteral("outside.txt")), QByteArray("untouched"));
    EXPECT_FALSE(QFileInfo(File(result)).isSymLink());
    EXPECT_EQ(Read(result), QByteArray("TUlJ"));
}

TEST_F(FolderExchangeTest, RequestStillBeingWrittenWaitsUntilItStopsChanging)
{
    // A writer that neither renames nor locks; a long tick, so that no pause of the test machine
    // makes the file look old.
    folderView.timerInterval = 60000;
    Put(result, "old result");
    const int fd = ::open(QFile::encodeName(File(request)).constData(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // 18 bytes of command and password lines and 10 of data, 28 in all, with no closing line end
    // yet.
    ASSERT_EQ(::write(fd, "SignExternal\r\npw\r\npartial da", 28), 28);
    Tick();
    EXPECT_TRUE(Has(request));
    EXPECT_EQ(Read(result), QByteArray("old result")) << "nothing touched while it is written";
    // The file grows from 28 to 32 bytes between two looks, so the next tick has to start waiting
    // again, although the request is complete from here on.
    ASSERT_EQ(::write(fd, "ta\r\n", 4), 4);
    Tick();
    EXPECT_TRUE(Has(request)) << "changed since the last look";
    // The first look that finds the file as the look before left it, so now it is taken.
    Tick();
    ::close(fd);
    EXPECT_FALSE(Has(request));
    EXPECT_EQ(Read(result), QByteArray("TUlJ"));
    // "partial data" is 12 bytes; 10 would mean that the first part alone was signed.
    EXPECT_EQ(signing.Buffers().DataForCryptingBytes, 12) << "the whole data";
}

TEST_F(FolderExchangeTest, OddEntriesNamedAsTheRequestAreSkippedWithOneLine)
{
    // The link's target is a complete request that would be signed if the link were followed, so a
    // count of 0 below proves that it was not.
    Put(QStringLiteral("outside.txt"), "SignExternal\r\npw\r\nsecret\r\n");
    // Each entry is made by a function that reports success, so a system that refuses to make it
    // fails the test instead of letting it pass with nothing in the folder.
    const std::pair<const char*, std::function<bool()>> cases[] = {
        { "a link", [&] { return QFile::link(File(QStringLiteral("outside.txt")), File(request)); } },
        { "a folder", [&] { return QDir().mkdir(File(request)); } },
    };
    for (const auto& [name, make] : cases) {
        SCOPED_TRACE(name);
        journal.Clear();
        QFile::remove(File(result));
        Put(result, "old result");
        ASSERT_TRUE(make());
        // The entry is seen at three ticks but may be journaled at the first alone.
        for (int i = 0; i < 3; ++i)
            Tick();
        EXPECT_EQ(Count("EUSignDataContinue"), 0);
        EXPECT_EQ(Read(result), QByteArray("old result"));
        EXPECT_EQ(journal.Lines(),
            QStringList { QStringLiteral("Запит ") + File(request)
                + QStringLiteral(" пропущено: це не звичайний файл (каталог, посилання або пристрій).") });
        // One of these two calls fits the case and the other fails without effect: remove takes
        // the link itself and not its target, rmdir takes the folder.
        QFile::remove(File(request));
        QDir().rmdir(File(request));
    }
    EXPECT_EQ(Read(QStringLiteral("outside.txt")), QByteArray("SignExternal\r\npw\r\nsecret\r\n"));
}

TEST_F(FolderExchangeTest, AnswersTakeTheRequestsReadAndWriteBits)
{
    // The file is given as a pointer, so the same loop can look at the result for a good password
    // and at the error file for a bad one.
    struct Case {
        mode_t request;
        mode_t answer;
        const char* password;
        const QString* file;
    };
    const Case cases[] = {
        { 0660, 0660, "pw", &result }, { 0604, 0604, "bad", &error },
        { 04755, 0644, "pw", &result }, // never an execute or set-user bit
    };
    for (const Case& c : cases) {
        PutRequest("SignExternal", "data", c.password);
        // chmod leaves the modification time alone, so the request still looks settled and one
        // tick is enough.
        ASSERT_EQ(::chmod(QFile::encodeName(File(request)).constData(), c.request), 0);
        Tick();
        struct stat answer { };
        ASSERT_EQ(::stat(QFile::encodeName(File(*c.file)).constData(), &answer), 0);
        // The mask 07777 keeps the set-user, set-group and sticky bits in the comparison. For
        // 04755 the set-user bit and the three execute bits go, which leaves 0644.
        EXPECT_EQ(answer.st_mode & 07777, c.answer) << std::oct << c.request;
    }
}

TEST_F(FolderExchangeTest, NoRoomForTheAnswerKeepsTheRequestUntilThereIs)
{
    // 6000 bytes are more than the limit of 4096 set below, but harmless once it is lifted.
    library.SignatureText = std::string(6000, 'S');
    PutRequest("SignExternal");
    const QString noRoom = QStringLiteral("Немає змоги записати відповідь у каталог обміну (")
        + QString::fromLocal8Bit(std::strerror(EFBIG))
        + QStringLiteral("); запит ZBRT_Sign_Data.txt залишено ")
        + QStringLiteral("в каталозі, його буде оброблено, щойно це стане можливим.");
    {
        // Within this block a file cannot grow past 4096 bytes and a longer write fails with
        // EFBIG, which stands in for a full disk. The limit ends with the block.
        const FileSizeLimit full(4096);
        Tick();
        Tick();
    }
    EXPECT_TRUE(Has(request));
    EXPECT_FALSE(Has(result));
    // The room for the answer is tried out before signing; otherwise each tick would make one more
    // signature that nobody receives.
    EXPECT_EQ(Count("EUSignDataContinue"), 0) << "nothing signed that cannot be answered";
    EXPECT_EQ(journal.Lines(), QStringList { noRoom }) << "said once";
    EXPECT_EQ(Read(error), QByteArray::fromStdString(TextTo8Bit(noRoom))) << "a small error file still fits";

    // With the limit gone the waiting request is answered by the next tick, and the error file
    // written meanwhile is removed, so the caller does not find both.
    Tick();
    EXPECT_FALSE(Has(request));
    EXPECT_FALSE(Has(error));
    EXPECT_EQ(Read(result), QByteArray::fromStdString(library.SignatureText));
}

TEST_F(FolderExchangeTest, ResultThatCannotBeWrittenGetsAnErrorFileOrWaits)
{
    // A folder in place of the result file, appearing while the request is signed, can be neither
    // removed nor replaced: the caller learns it from the error file.
    library.OnRead = [&] { QDir().mkdir(File(result)); };
    PutRequest("SignExternal");
    Tick();
    EXPECT_FALSE(Has(request));
    EXPECT_TRUE(QFileInfo(File(result)).isDir());
    // EISDIR is the system's reason for not letting a file take the place of a folder.
    EXPECT_EQ(Read(error),
        QByteArray::fromStdString(TextTo8Bit(QStringLiteral("Не вдалося записати файл результату ")
            + File(result) + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(EISDIR)))));
    // The entry filter leaves folders out, so the one file counted is the error file and not the
    // folder in the result's place.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size(), 1) << "no temporary left";
    QDir().rmdir(File(result));

    // Neither answer can be written: the request goes back and is tried again a while later.
    library.OnRead = [&] {
        // Runs while the key is read, after the old answers were cleared, and blocks both names at
        // once. A file under the error name has to go first, as mkdir cannot replace it.
        QDir().mkdir(File(result));
        QFile::remove(File(error));
        QDir().mkdir(File(error));
    };
    PutRequest("SignExternal");
    // Kept to prove that the request comes back byte for byte, with its password and line ends.
    const QByteArray original = Read(request);
    library.EUFinalize(); // so that the key is read again, and the folders appear
    Tick();
    // Otherwise a later read of the key would put the folders back and block the retry too.
    library.OnRead = nullptr;
    EXPECT_EQ(Read(request), original);
    EXPECT_TRUE(journal.Has(
        QStringLiteral("Запит ZBRT_Sign_Data.txt повернуто до каталогу обміну, його буде оброблено знову.")));
    QDir().rmdir(File(result));
    QDir().rmdir(File(error));
    // A request that was put back is left alone for PutBackWaitTicks ticks and answered at the one
    // after them, so an answer that keeps failing is not tried at each tick.
    for (int i = 0; i < FolderExchange::PutBackWaitTicks; ++i)
        Tick();
    EXPECT_TRUE(Has(request));
    Tick();
    EXPECT_FALSE(Has(request));
    EXPECT_EQ(Read(result), QByteArray("TUlJ"));
}

TEST_F(FolderExchangeTest, ChoosingTheFolderAsksBeforeCreatingOne)
{
    const QString existing = folder.filePath(QStringLiteral("existing"));
    // Two levels that do not exist, so saying yes has to create the parent as well.
    const QString fresh = folder.filePath(QStringLiteral("new/inner"));
    QDir().mkdir(existing);
    Put(QStringLiteral("file"), "x");
    struct Case {
        const char* Name;
        QString Chosen;
        std::deque<bool> Answers;
        QString Field; // afterwards
        QStringList Asked;
        bool Created;
    };
    const QString question
        = QStringLiteral("Каталог \"") + fresh + QStringLiteral("\" не існує. Створити його?");
    // The order counts: Field carries over from case to case. After "existing" was chosen, the
    // refused new folder must leave "existing" in the field, and the file chosen last must leave
    // the folder created just before.
    const Case cases[] = {
        { "cancelled", QString(), {}, folder.path(), {}, false },
        { "a folder that exists", existing, {}, existing, {}, false },
        { "a new folder, not created", fresh, { false }, existing, { question }, false },
        { "a new folder, created", fresh, { true }, fresh, { question }, true },
        { "a file", File(QStringLiteral("file")), {}, fresh,
            { QStringLiteral("\"") + File(QStringLiteral("file")) + QStringLiteral("\" не є каталогом.") },
            false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The hook's counter runs on through the cases, so just the difference is checked.
        const int saves = hooks.saves;
        dialogs.Asked.clear();
        dialogs.ChosenFolder = c.Chosen;
        dialogs.ConfirmAnswers = c.Answers;
        exchange.ChooseFolder();
        EXPECT_EQ(folderView.folder, c.Field);
        EXPECT_EQ(dialogs.Asked, c.Asked);
        // One save when the choice reached the field and none when it was cancelled or turned
        // down.
        EXPECT_EQ(hooks.saves - saves, folderView.folder == c.Chosen ? 1 : 0);
        // The new folder exists from the case that creates it on, so the case after that expects
        // it too, although it creates nothing itself.
        EXPECT_EQ(QFileInfo(fresh).isDir(), c.Created || QFileInfo(c.Field) == QFileInfo(fresh));
    }
    EXPECT_EQ(QFile::permissions(fresh) & (QFileDevice::ReadGroup | QFileDevice::ReadOther), 0)
        << "the user's own";
}

// The folder chooser's dialog and the switch's wiring are the window's (folder_exchange_window_test).

} // namespace

namespace {

// The name a program on this computer left while it answered: this process's owner, or (Ended)
// one with another start time, which no running process has.
QString Leftover(const QString& Prefix, const char* Ending, bool Ended = true)
{
    // Adding 1 to the start time keeps the process id of this running test but makes the owner a
    // different process, which therefore counts as ended.
    ClaimOwner owner = ClaimOwner::Self();
    owner.Start += Ended ? 1 : 0;
    return Prefix + QString::fromStdString(LeftoverName { owner, Ending }.Text());
}

TEST_F(FolderExchangeTest, LeftoversOfAProgramThatEndedAreAnsweredOnceOrRemoved)
{
    // The claim and the answer share the owner and the ending "a1"; the ending ties an unfinished
    // answer to its request.
    const QString claim = Leftover(FolderExchange::TakenFilePrefix, "a1");
    const QString answer = Leftover(FolderExchange::AnswerFilePrefix, "a1");
    const QString ownClaim = Leftover(FolderExchange::TakenFilePrefix, "b2", false);
    const QString ownAnswer = Leftover(FolderExchange::AnswerFilePrefix, "b2", false);
    ClaimOwner elsewhere = ClaimOwner::Self();
    // Picks one of two hosts, so that the result differs from this computer's whatever that is and
    // still has the form of a host.
    elsewhere.Host = elsewhere.Host == "00000000" ? "00000001" : "00000000";
    const QString farClaim
        = FolderExchange::TakenFilePrefix + QString::fromStdString(LeftoverName { elsewhere, "c3" }.Text());
    const QString farAnswer
        = FolderExchange::AnswerFilePrefix + QString::fromStdString(LeftoverName { elsewhere, "c3" }.Text());
    // What follows the prefix here is no owner with an ending, so nothing tells whether the
    // program behind it has ended, and the files must stay.
    const QString oldClaim = FolderExchange::TakenFilePrefix + QStringLiteral("k3j5x");
    const QString oldAnswer = FolderExchange::AnswerFilePrefix + QStringLiteral("Ab3xyZ");
    struct Case {
        const char* Name;
        QStringList Planted;
        bool Signed;
        QStringList After;
    };
    // An answer still being made shows that the caller got nothing, so the claim is answered
    // afresh. A result in place shows that the work was done, so the claim is just removed:
    // signing again would give the caller a second answer. An unfinished answer without a claim
    // has no request left to serve.
    const Case cases[] = {
        { "a claim and its answer being made", { claim, answer }, true, { result } },
        { "a claim whose answer was put in place", { claim, result }, false, { result } },
        { "an answer being made alone", { answer }, false, {} },
        { "this program's own", { ownClaim, ownAnswer }, false, { ownClaim, ownAnswer } },
        { "another computer's", { farClaim, farAnswer }, false, { farClaim, farAnswer } },
        { "names of no owner", { oldClaim, oldAnswer }, false, { oldClaim, oldAnswer } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Each case starts from an empty folder, with hidden files removed too, since the listing
        // below is compared as a whole.
        for (const QString& name : QDir(folder.path()).entryList(QDir::Files | QDir::Hidden))
            QFile::remove(File(name));
        // Claims get a complete request, so that one taken over by mistake would really be signed
        // and counted. An unfinished answer is filled with zero bytes, which would show up in Read
        // if it were put in place as it is.
        for (const QString& name : c.Planted)
            Put(name,
                name.startsWith(FolderExchange::TakenFilePrefix)
                    ? QByteArray("SignExternal\r\npw\r\ndata\r\n")
                    : name == result ? QByteArray("answered")
                                     : QByteArray(16384, '\0'));
        const int signedBefore = Count("EUSignDataContinue");
        // The first tick may take the leftovers; the second must find nothing more to do, so the
        // count shows a repeated answer.
        Tick();
        Tick();
        EXPECT_EQ(Count("EUSignDataContinue") - signedBefore, c.Signed ? 1 : 0);
        QStringList after = QDir(folder.path()).entryList(QDir::Files | QDir::Hidden);
        QStringList expected = c.After;
        // Sorted on both sides, because the order of a listing depends on the names, and those
        // hold this process's owner.
        after.sort();
        expected.sort();
        EXPECT_EQ(after, expected);
        if (c.Signed) {
            EXPECT_EQ(Read(result), QByteArray("TUlJ"));
        } else if (c.Planted.contains(result)) {
            EXPECT_EQ(Read(result), QByteArray("answered")) << "an answer put in place stays";
        }
    }
}

// Both programs see that the owner of the claim has ended and may take it over, so the takeover
// needs the same single winner as a fresh request.
TEST_F(FolderExchangeTest, TwoProgramsTakingBackTheSameClaimAnswerItOnce)
{
    Put(Leftover(FolderExchange::TakenFilePrefix, "d4"), "SignExternal\r\npw\r\ndata\r\n");
    Put(Leftover(FolderExchange::AnswerFilePrefix, "d4"), QByteArray(100, '\0'));
    // The second program has looked at the claim; before it takes it, this program takes it.
    SecondProgram second(folder.path());
    // This program's tick takes the claim over and answers it while the second one is still
    // looking.
    second.view.meanwhile = [&] { Tick(); };
    second.exchange.CheckFolder();
    EXPECT_EQ(Count("EUSignDataContinue"), 1);
    EXPECT_EQ(second.library.Calls("EUSignDataContinue"), 0);
    // Losing is not an error, so the second program says nothing about it.
    EXPECT_EQ(second.journal.Lines(), QStringList {});
    EXPECT_EQ(Read(result), QByteArray("TUlJ"));
    // The dead program's claim and its unfinished answer are both gone, and neither of the two
    // programs left a file of its own.
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList { result });
}

} // namespace
