// The exchange folder on the scripted library: request parsing, the folder checks, the answers'
// files and the ways a request waits for a later tick.
#include "folder_exchange/FolderExchange.h"
#include "app/shell/EightBitText.h"
#include "server_exchange/ScriptedExchangeClient.h"
#include "signing/SigningCommands.h"
#include "support/ProgramFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <condition_variable>
#include <thread>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

using Request = FolderExchange::Request;

TEST(FolderRequestTest, HeaderIsReadByteByByte)
{
    const QByteArray word66(66, 'W');
    const QByteArray password66(66, 'p');
    struct Case {
        const char* Name;
        QByteArray File;
        std::optional<Request> Expected;
    };
    const Case cases[] = {
        { "CR LF lines", "SignExternal\r\npw\r\ndata\r\n", Request { "SignExternal", "pw", "data" } },
        { "CR only lines", "SignExternal\rpw\rdata\r\n", Request { "SignExternal", "pw", "data" } },
        // LF alone ends no line: the word takes 66 bytes, the 67th is skipped as its CR.
        { "LF only lines", "SignExternal\npw\n" + QByteArray(200, 'x') + "\r\n",
            Request {
                "SignExternal\npw\n" + QByteArray(50, 'x'), QByteArray(65, 'x'), QByteArray(82, 'x') } },
        { "no closing CR LF", "SignExternal\r\npw\r\ndata", Request { "SignExternal", "pw", "da" } },
        { "header only", "SignExternal\r\npw\r\n", std::nullopt },
        { "header and one byte", "SignExternal\r\npw\r\nx", std::nullopt },
        { "66-byte password", "SignInternal\r\n" + password66 + "\r\nab\r\n",
            Request { "SignInternal", QByteArray(65, 'p'), "ab" } },
        { "66-byte word", word66 + "\r\npw\r\nab\r\n", Request { word66, "pw", "ab" } },
        { "zero bytes in the data", QByteArray("SignExternal\r\n\r\na\0b\0\r\n", 22),
            Request { "SignExternal", "", QByteArray("a\0b\0", 4) } },
        { "empty file", "", std::nullopt },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto parsed = FolderExchange::ParseRequest(c.File);
        ASSERT_EQ(parsed.has_value(), c.Expected.has_value());
        if (!parsed)
            continue;
        EXPECT_EQ(parsed->Command, c.Expected->Command);
        EXPECT_EQ(parsed->Password, c.Expected->Password);
        EXPECT_EQ(parsed->Data, c.Expected->Data);
    }
}

class FolderExchangeTest : public ProgramFixture {
public:
    FolderExchangeTest()
    {
        GiveKeyUser();
        Form().ExchangeCatalogEdit->setText(folder.path());
        Form().ActivateFileExchange->setChecked(true);
        Form().FileExchangeTimer->SetEnabled(true);
    }
    QString File(const QString& Name) const { return QDir(folder.path()).filePath(Name); }
    // Written under another name and renamed in, as callers are told to.
    void Put(const QString& Name, const QByteArray& Bytes)
    {
        QFile file(File(QStringLiteral(".writing")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(Bytes);
        file.close();
        ASSERT_TRUE(QFile::rename(file.fileName(), File(Name)));
    }
    void PutRequest(
        const QByteArray& Command, const QByteArray& Data = "data", const QByteArray& Password = "pw")
    {
        Put(FolderExchange::RequestFileName, Command + "\r\n" + Password + "\r\n" + Data + "\r\n");
    }
    QByteArray Read(const QString& Name) const
    {
        QFile file(File(Name));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    bool Has(const QString& Name) const
    {
        return QFileInfo(File(Name)).exists() || QFileInfo(File(Name)).isSymLink();
    }
    void Tick() { program->Folder().FileExchangeTimerTimer(); }

    QTemporaryDir folder;
    const QString result = FolderExchange::ResultFileName;
    const QString error = FolderExchange::ErrorFileName;
    const QString request = FolderExchange::RequestFileName;
};

TEST_F(FolderExchangeTest, SignedRequestLeavesTheLibraryTextAndIsGone)
{
    PutRequest("SignExternal");
    Tick();
    EXPECT_FALSE(Has(request));
    EXPECT_EQ(Read(result), QByteArray("TUlJ"));
    EXPECT_FALSE(Has(error));
    EXPECT_TRUE(JournalMessages().contains(QStringLiteral("Обробка команди SignExternal...")));
    EXPECT_EQ(JournalMessages().last(), QStringLiteral("Команда SignExternal оброблена."));
    EXPECT_EQ(State().ExchangeErrorFilePath, File(error));
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size(), 1) << "no temporary left";
}

TEST_F(FolderExchangeTest, BadPasswordsAreRefusedAndNeverStopTheCompanyExchange)
{
    auto* client = new ScriptedExchangeClient(program->Exchange());
    program->Exchange().UseClient(std::unique_ptr<ExchangeClient>(client));
    Form().ConnectStringEdit->setText(QStringLiteral("https://srv.example/exchange?client=t"));
    Form().ActivateDataExchange->setChecked(true);
    ASSERT_TRUE(Form().CommandTimer->Enabled());
    ASSERT_TRUE(State().KeyAvailable());

    const QString refused = SigningCommands::FolderPasswordRefusedText();
    const QString missing = SigningCommands::FolderPasswordMissingText();
    // The stored user's password would read the key; so the empty password comes after a drop.
    for (const auto& [password, text] : { std::pair<QByteArray, QString> { "bad", refused }, { "", missing },
             { "bad", refused }, { "bad", refused }, { "", missing } }) {
        SCOPED_TRACE(password.toStdString());
        Log().PopupMenu_ClearJournalClick();
        PutRequest("SignExternal", "data", password);
        Tick();
        EXPECT_FALSE(Has(request));
        EXPECT_FALSE(Has(result));
        EXPECT_EQ(Read(error), QByteArray::fromStdString(TextTo8Bit(text)));
        EXPECT_TRUE(JournalMessages().contains(text));
        EXPECT_FALSE(JournalMessages().contains(QStringLiteral("Обмін даними зупинено.")));
        EXPECT_FALSE(JournalMessages().contains(
            QStringLiteral("У запиті, що надійшов на формування електронного підпису")))
            << "the portal's lines are not about the folder";
        EXPECT_TRUE(Form().CommandTimer->Enabled());
        EXPECT_TRUE(Form().ActivateDataExchange->isChecked());
        EXPECT_TRUE(State().KeyAvailable());
    }
    EXPECT_EQ(Count("EUSignDataContinue"), 0);
    for (const std::string& tried : library.Passwords())
        EXPECT_NE(tried, "") << "an empty password reads nothing";

    PutRequest("SignExternal");
    Tick();
    EXPECT_EQ(Read(result), QByteArray("TUlJ"));
}

TEST_F(FolderExchangeTest, KeyThatCannotBeReadGetsAnErrorFile)
{
    library.Codes["EUReadPrivateKeyFile"] = 2;
    library.ErrorDescriptions[2] = "no file";
    PutRequest("SignInternal");
    Tick();
    EXPECT_EQ(Read(error),
        QByteArray::fromStdString(TextTo8Bit(QStringLiteral("Помилка при зчитуванні ключа: 2 : no file"))));
    EXPECT_FALSE(Has(result));
    EXPECT_FALSE(JournalMessages().contains(QStringLiteral("Обмін даними зупинено.")));
}

TEST_F(FolderExchangeTest, UnknownWordGetsAnEmptyResultAndASafeJournalLine)
{
    // Lines ended by LF alone: the word runs to 66 bytes and is no command.
    library.GoodPasswords.clear();
    Put(request, "SignExternal\npw\n" + QByteArray(200, 'x') + "\r\n");
    Tick();
    EXPECT_TRUE(Has(result));
    EXPECT_TRUE(Read(result).isEmpty());
    EXPECT_EQ(JournalMessages().last(),
        QStringLiteral("Команда SignExternal?pw?") + QString(50, QLatin1Char('x'))
            + QStringLiteral(" оброблена."));
}

TEST_F(FolderExchangeTest, HeaderOnlyRequestIsDroppedAndOldAnswersAreRemoved)
{
    Put(result, "old result");
    Put(error, "old error");
    Put(request, "SignExternal\r\npw\r\n");
    Tick();
    EXPECT_FALSE(Has(request));
    EXPECT_FALSE(Has(result));
    EXPECT_FALSE(Has(error));
    EXPECT_EQ(Count("EUSignDataContinue"), 0);
}

TEST_F(FolderExchangeTest, FailedCallWritesTheErrorFileCutTo4000Bytes)
{
    library.Codes["EUSignDataEnd"] = 7;
    library.ErrorDescriptions[7] = std::string(5000, '\xE0'); // 'а' in the code page
    PutRequest("SignExternal");
    Tick();
    const QString text = SigningCommands::CallFailureText("EUSignDataEnd", 7, QString(5000, QChar(0x0430)));
    EXPECT_EQ(Read(error), QByteArray::fromStdString(TextTo8Bit(text)).left(4000));
    EXPECT_FALSE(Has(result));
    EXPECT_TRUE(JournalMessages().contains(text)) << "the journal keeps the whole text";
}

TEST_F(FolderExchangeTest, OversizedRequestIsRefusedWithAnErrorFile)
{
    PutRequest("SignExternal", QByteArray(1024 * 1024, 'd'));
    Tick();
    EXPECT_FALSE(Has(request));
    EXPECT_EQ(Read(error), QByteArray::fromStdString(TextTo8Bit(SigningCommands::DataTooLongText())));
    EXPECT_EQ(Count("EUSignDataContinue"), 0);
    EXPECT_EQ(Count("EUReadPrivateKeyFile"), 0);
}

TEST_F(FolderExchangeTest, SecondFileOfTheCheck)
{
    // Missing: no trace but the request's absence.
    PutRequest("UnSignExternal");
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
    EXPECT_FALSE(Has(FolderExchange::SignedDataFileName));
    EXPECT_FALSE(Has(error));
    EXPECT_TRUE(Read(result).contains("\"Issuer\""));
    EXPECT_EQ(Count("EUVerifyDataContinue"), 1);
}

TEST_F(FolderExchangeTest, FolderChecks)
{
    struct Case {
        const char* Name;
        QString Folder;
        QString Password;
        bool TimerAfter;
        QStringList Lines;
    };
    const QString guidance = QStringLiteral("Для формування ЕЦП в режимі \"Використання обміну файлами\" "
                                            "необхідно вказати доступний каталог обміну ");
    const QString missing = folder.filePath(QStringLiteral("gone"));
    const QString stopped = QStringLiteral("Обмін даними зупинено."); // the display's own line
    const Case cases[] = {
        { "empty text, empty password", QString(), QString(), false,
            { QStringLiteral("Не вказано каталог обміну."), stopped,
                guidance + QStringLiteral("та ввести пароль для доступу до ключів .") } },
        { "empty text, a password", QString(), QStringLiteral("pw"), false,
            { QStringLiteral("Не вказано каталог обміну."), stopped, guidance + QStringLiteral(".") } },
        { "missing folder", missing, QString(), true,
            { QStringLiteral("Немає доступу до каталогу обміну: \"") + missing + QStringLiteral("\""),
                stopped } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        Start();
        Form().PasswordEdit->setText(c.Password);
        Form().ExchangeCatalogEdit->setText(c.Folder);
        Form().ActivateFileExchange->setChecked(true);
        Form().FileExchangeTimer->SetEnabled(true);
        Form().JournalMemo->clear();
        Tick();
        EXPECT_EQ(JournalMessages(), c.Lines);
        EXPECT_FALSE(Form().ActivateFileExchange->isChecked());
        EXPECT_EQ(Form().FileExchangeTimer->Enabled(), c.TimerAfter);
        Tick();
        EXPECT_EQ(JournalMessages(), c.Lines) << "an unchecked switch does nothing";
    }
}

TEST_F(FolderExchangeTest, UncheckedSwitchLeavesTheRequestAndCheckingResumes)
{
    Form().ActivateFileExchange->setChecked(false);
    PutRequest("SignInternal");
    Tick();
    EXPECT_TRUE(Has(request));
    Form().ActivateFileExchange->setChecked(true);
    Tick();
    EXPECT_FALSE(Has(request));
    EXPECT_TRUE(Has(result));

    // The switch turned on while the timer is off starts it.
    Form().ActivateFileExchange->setChecked(false);
    Form().FileExchangeTimer->SetEnabled(false);
    Form().ActivateFileExchange->setChecked(true);
    EXPECT_TRUE(Form().FileExchangeTimer->Enabled());
}

TEST_F(FolderExchangeTest, LockHeldElsewhereLeavesTheRequestForALaterTick)
{
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false;
    bool release = false;
    std::thread signer([&] {
        std::lock_guard signing(State().SigningLock);
        std::unique_lock lock(mutex);
        held = true;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return held; });
    }
    Put(result, "old result");
    PutRequest("SignExternal");
    Tick();
    EXPECT_TRUE(Has(request));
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
    EXPECT_EQ(Read(QStringLiteral("outside.txt")), QByteArray("untouched"));
    EXPECT_FALSE(QFileInfo(File(result)).isSymLink());
    EXPECT_EQ(Read(result), QByteArray("TUlJ"));
}

TEST_F(FolderExchangeTest, ResultThatCannotBeCreatedLeavesNoAnswer)
{
    // A folder in place of the result file can be neither removed nor replaced.
    library.OnRead = [&] { QDir().mkdir(File(result)); };
    PutRequest("SignExternal");
    Tick();
    EXPECT_FALSE(Has(request));
    EXPECT_TRUE(QFileInfo(File(result)).isDir());
    EXPECT_FALSE(Has(error));
    EXPECT_FALSE(JournalMessages().contains(QStringLiteral("Команда SignExternal оброблена.")));
    EXPECT_EQ(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden).size(), 0) << "no temporary left";
}

TEST_F(FolderExchangeTest, ChoosingTheFolderSavesTheSettings)
{
    dialogs.ChosenFolder = QString();
    program->Folder().ChoiceDirBitBtnClick();
    EXPECT_EQ(Form().ExchangeCatalogEdit->text(), folder.path());
    EXPECT_EQ(std::count(library.Log->begin(), library.Log->end(), "SaveSettings"), 0);

    dialogs.ChosenFolder = folder.filePath(QStringLiteral("new"));
    program->Folder().ChoiceDirBitBtnClick();
    EXPECT_EQ(Form().ExchangeCatalogEdit->text(), dialogs.ChosenFolder);
    EXPECT_EQ(std::count(library.Log->begin(), library.Log->end(), "SaveSettings"), 1);
}

} // namespace
