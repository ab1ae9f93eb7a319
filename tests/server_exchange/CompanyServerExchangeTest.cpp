// The company server exchange end to end: the program on our real signature library and our
// libcurl client, against the company server simulator on loopback over HTTPS with a test CA.
#include "CompanyServer.h"
#include "core/EightBitText.h"
#include "server_exchange/CurlExchangeClient.h"
#include "server_exchange/Deployment.h"
#include "support/RealKeyFixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using companyserver::CompanyServer;
using companyserver::CompanyServerOptions;

// Watches the real client: whether a post is waiting for the server right now.
class ObservedClient final : public ExchangeClient {
public:
    explicit ObservedClient(std::unique_ptr<ExchangeClient> Real)
        : real(std::move(Real))
    {
    }
    bool Posting = false;
    void SetProxy(const QString& Host, int Port) override { real->SetProxy(Host, Port); }
    void SetResponseTimeout(int Milliseconds) override { real->SetResponseTimeout(Milliseconds); }
    void Get(const QString& Url) override { real->Get(Url); }
    std::optional<ExchangeReply> Post(const QString& Url, const QByteArray& Body) override
    {
        Posting = true;
        auto reply = real->Post(Url, Body);
        Posting = false;
        return reply;
    }
    void Shutdown(int Grace) override { real->Shutdown(Grace); }

private:
    std::unique_ptr<ExchangeClient> real;
};

class CompanyServerExchangeTest : public RealKeyFixture {
public:
    CompanyServerExchangeTest() { tls = companyserver::MakeTestTls(Path("tls").toStdString()); }
    ~CompanyServerExchangeTest() override
    {
        if (program)
            program->Exchange().Shutdown(2000);
    }

    std::unique_ptr<CompanyServer> MakeServer(
        bool Credentials = false, std::function<void(const companyserver::ServerEvent&)> Events = {})
    {
        CompanyServerOptions options;
        options.Tls = tls;
        options.Events = std::move(Events);
        options.SignatureTrustFile = CaFile.toStdString();
        if (Credentials) {
            options.User = "quillmark";
            options.Password = "s3cret-пароль";
        }
        auto server = std::make_unique<CompanyServer>(options);
        server->Start();
        return server;
    }

    // The program with the servers of the deployment, the key read and the exchange on.
    void StartExchange(const QStringList& Servers)
    {
        StartProgram();
        deployment::CompanyServers deployed;
        for (int n = 1; n <= Servers.size(); ++n)
            deployed.Addresses[static_cast<std::size_t>(n)] = deployment::EncodeMaskedHex(Servers[n - 1]);
        deployed.CaFile = QString::fromStdString(tls.CaFile);
        deployed.UserMasked = deployment::EncodeMaskedHex(QStringLiteral("quillmark"));
        deployed.PasswordMasked = deployment::EncodeMaskedHex(QStringLiteral("s3cret-пароль"));
        program->Exchange().UseServers(deployed);
        program->Exchange().SetServerErrorInterval(60000);
        auto observed = std::make_unique<ObservedClient>(
            std::make_unique<CurlExchangeClient>(program->Exchange(), Form(), deployed.CaFile));
        client = observed.get();
        program->Exchange().UseClient(std::move(observed));
        Form().UserComboBox->addItem(QStringLiteral("Користувач"));
        State().UserPasswords[0] = Password;
        State().UserCount = 1;
        Form().ActivateDataExchange->setChecked(true);
        ASSERT_TRUE(Session().KeyAvailable()) << JournalMessages().join('\n').toStdString();
        Form().CommandTimer->SetEnabled(false); // the test ticks by hand
        serial = QString::fromLatin1(Session().KeyOwnerInfo.Serial);
    }
    // One tick, then the GUI loop until the poll's reply has been handled.
    bool PollOnce()
    {
        program->Exchange().SetStep(ServerExchange::StepIdle);
        program->Exchange().SetSkipTicks(0);
        program->Exchange().PollTick();
        return QTest::qWaitFor([this] { return Step() != QLatin1String("WaitGetRequest"); }, 20000);
    }
    QString Step() { return Form().HTTPStateLabel->text(); }
    // Journal lines without their time stamps.
    QStringList JournalMessages()
    {
        QStringList messages;
        for (const QString& line : Form().JournalMemo->toPlainText().split(QLatin1Char('\n')))
            messages << (line.size() >= 22 && line.mid(19, 3) == QLatin1String(" : ") ? line.mid(22) : line);
        return messages;
    }
    QString Server(const CompanyServer& Simulator) { return QString::fromStdString(Simulator.BaseUrl()); }

    companyserver::TlsFiles tls;
    ObservedClient* client = nullptr;
    QString serial;
};

TEST_F(CompanyServerExchangeTest, DocumentsAreSignedAndFailuresReported)
{
    auto server = MakeServer();
    StartExchange({ Server(*server) });
    server->Register(serial.toStdString());

    // The poll carries the exact query.
    ASSERT_TRUE(PollOnce());
    auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Target,
        "/exchange?client=demo&Func=Quillmark_GetRequest&Key=" + serial.toStdString()
            + "&State=Active&Version=02.06");
    EXPECT_EQ(Step(), QStringLiteral("Idle"));

    // A Cyrillic document: signed, posted, and verified by the server against its cp1251 bytes.
    server->Enqueue(serial.toStdString(), "Рахунок-фактура № 17 на суму 1250,00 грн", Password.toStdString());
    ASSERT_TRUE(PollOnce());
    ASSERT_EQ(server->Signatures().size(), 1u);
    EXPECT_TRUE(server->Signatures()[0].Verified) << server->Signatures()[0].Detail;
    EXPECT_TRUE(JournalMessages().contains(QStringLiteral("Команда FORSIGNING оброблена.")));

    // Another password: the key is read again with it and fails; the server learns why.
    server->Enqueue(serial.toStdString(), "Акт № 3", "не той пароль");
    program->Log().PopupMenu_ClearJournalClick();
    ASSERT_TRUE(PollOnce());
    ASSERT_EQ(server->ErrorReports().size(), 1u);
    EXPECT_TRUE(server->ErrorReports()[0].WellFormed);
    EXPECT_EQ(server->ErrorReports()[0].MessageUtf8,
        "Неправильно введено пароль. Перевірте мову введення УКР/EN і чи не ввімкнено CAPSLOCK на "
        "клавіатурі.");
    const QStringList journal = JournalMessages();
    const auto first
        = journal.indexOf(QStringLiteral("У запиті, що надійшов на формування електронного підпису"));
    ASSERT_GE(first, 0);
    EXPECT_TRUE(journal.value(first + 4).startsWith(QStringLiteral("ключ №: ") + serial));

    // The right password again: read anew and signed.
    server->Enqueue(serial.toStdString(), "Договір № 9", Password.toStdString());
    ASSERT_TRUE(PollOnce());
    ASSERT_EQ(server->Signatures().size(), 2u);
    EXPECT_TRUE(server->Signatures()[1].Verified) << server->Signatures()[1].Detail;

    // Too few lines; data that does not fit.
    server->OverrideNextReply({ 200, "", "FORSIGNING\r\nлише дані\r\n" });
    ASSERT_TRUE(PollOnce());
    server->OverrideNextReply(
        { 200, "", "FORSIGNING\r\n" + std::string(30000, 'a') + "\r\n" + Password.toStdString() });
    ASSERT_TRUE(PollOnce());
    const auto reports = server->ErrorReports();
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[1].MessageUtf8, "Недостатньо даних у команді FORSIGNING");
    EXPECT_EQ(reports[2].MessageUtf8, "Помилка: обсяг даних перевищує 20480 байтів, дані не оброблено");
    EXPECT_EQ(server->Signatures().size(), 2u);
}

TEST_F(CompanyServerExchangeTest, IdleSettingsVersionsAndRegistration)
{
    auto server = MakeServer();
    StartExchange({ Server(*server) });
    server->Register(serial.toStdString());
    server->SetIdleLines({ "CheckInterval=7000", "ServerErrorInterval=30000", "ResponseTimeout=20000",
        "UpdateVersionWarning=02.07", "MinimumAllowedVersion=02.06" });
    ASSERT_TRUE(PollOnce());
    EXPECT_EQ(Form().CheckIntervalEdit->text(), QStringLiteral("7000"));
    EXPECT_EQ(Form().CommandTimer->Interval(), 7000);
    EXPECT_EQ(program->Exchange().ServerErrorInterval(), 30000);
    EXPECT_EQ(program->Exchange().ResponseTimeout(), 20000);
    EXPECT_EQ(
        Form().CurrentMessageLabel->text(), QStringLiteral("Потрібно оновити програму із сайту компанії"));

    // Applied again after a post: the post's own reply is an Idle reply too.
    server->SetIdleLines({ "CheckInterval=6000", "ServerErrorInterval=30000", "ResponseTimeout=20000",
        "UpdateVersionWarning=02.06", "MinimumAllowedVersion=02.06" });
    server->Enqueue(serial.toStdString(), "Накладна", Password.toStdString());
    ASSERT_TRUE(PollOnce());
    EXPECT_EQ(server->Signatures().size(), 1u);
    EXPECT_EQ(Form().CheckIntervalEdit->text(), QStringLiteral("6000"));

    server->SetIdleLines({ "CheckInterval=6000", "ServerErrorInterval=30000", "ResponseTimeout=20000",
        "UpdateVersionWarning=02.06", "MinimumAllowedVersion=02.10" });
    Form().CommandTimer->SetEnabled(true);
    ASSERT_TRUE(PollOnce());
    EXPECT_FALSE(Form().CommandTimer->Enabled());
    EXPECT_EQ(Form().CurrentMessageLabel->text(),
        QStringLiteral("Програма застаріла. Завантажте нову версію із сайту компанії"));
    EXPECT_TRUE(server->WaitForStopNotices(1, 10s));
    // The stop notice's reply meets the stop step and is dropped.
    QTest::qWait(500);
    EXPECT_EQ(Step(), QStringLiteral("StopNetworkExchange"));

    // A key the server does not know.
    auto stranger = MakeServer();
    Form().ConnectStringEdit->setText(Server(*stranger));
    Form().ActivateDataExchange->setChecked(true);
    Form().CommandTimer->SetEnabled(false);
    ASSERT_TRUE(PollOnce());
    EXPECT_EQ(Form().CurrentStateLabel->text(), QStringLiteral("Ключ вимагає реєстрації"));
    EXPECT_EQ(Form().CurrentMessageLabel->text(),
        QStringLiteral("Ключ не зареєстровано в інформаційній системі терміналу"));
    EXPECT_TRUE(stranger->WaitForStopNotices(1, 10s));
}

TEST_F(CompanyServerExchangeTest, ServersSwitchOnFailures)
{
    auto one = MakeServer();
    auto two = MakeServer();
    QTcpServer closed;
    ASSERT_TRUE(closed.listen(QHostAddress::LocalHost));
    const QString three
        = QStringLiteral("https://127.0.0.1:%1/exchange?client=demo").arg(closed.serverPort());
    closed.close(); // nothing listens there any more: the connection is refused
    StartExchange({ Server(*one), Server(*two), three });
    one->Register(serial.toStdString());
    two->Register(serial.toStdString());

    one->FailNext(1, 500, "Internal Server Error");
    ASSERT_TRUE(PollOnce());
    EXPECT_EQ(Form().ServerLabel->text(), QStringLiteral("сервер-1"));
    EXPECT_EQ(Step(), QStringLiteral("GetRequestError"));
    EXPECT_EQ(program->Exchange().SkipTicks(), 13);
    one->FailNext(1, 502, "Bad Gateway");
    ASSERT_TRUE(PollOnce());
    EXPECT_EQ(Form().ServerLabel->text(), QStringLiteral("сервер-2"));
    two->FailNext(1, 404, "Not Found");
    ASSERT_TRUE(PollOnce());
    EXPECT_EQ(Form().ServerLabel->text(), QStringLiteral("сервер-3"));
    ASSERT_TRUE(PollOnce());
    EXPECT_EQ(Form().ServerLabel->text(), QStringLiteral("сервер-1"));
    const QStringList journal = JournalMessages();
    EXPECT_TRUE(
        journal.contains(QStringLiteral("Помилка обміну із сервером 1 : [500] - Internal Server Error")));
    EXPECT_TRUE(journal.contains(QStringLiteral("Помилка обміну із сервером 2 : [404] - Not Found")));
    EXPECT_EQ(one->Requests().size(), 2u);
    EXPECT_EQ(two->Requests().size(), 1u);

    // An untrusted certificate fails the request; server 1 is kept for such a failure.
    one->UseUntrustedCertificate(true);
    ASSERT_TRUE(PollOnce());
    EXPECT_EQ(Step(), QStringLiteral("GetRequestError"));
    EXPECT_EQ(Form().ServerLabel->text(), QStringLiteral("сервер-1"));
    one->UseUntrustedCertificate(false);
    ASSERT_TRUE(PollOnce());
    EXPECT_EQ(Step(), QStringLiteral("Idle"));
    EXPECT_EQ(Form().CurrentStateLabel->text(), QStringLiteral("  ПРАЦЮЄ"));
}

TEST_F(CompanyServerExchangeTest, CredentialsOnlyAfterAChallenge)
{
    auto server = MakeServer(true);
    StartExchange({ Server(*server) });
    server->Register(serial.toStdString());
    server->Enqueue(serial.toStdString(), "Документ", Password.toStdString());
    ASSERT_TRUE(PollOnce());
    const auto requests = server->Requests();
    ASSERT_GE(requests.size(), 4u);
    // Poll and post: each first without credentials, answered 401, then with them.
    EXPECT_FALSE(requests[0].HadAuthorization);
    EXPECT_EQ(requests[0].Status, 401);
    EXPECT_TRUE(requests[1].HadAuthorization);
    EXPECT_EQ(requests[1].Status, 200);
    EXPECT_EQ(server->Signatures().size(), 1u);
}

TEST_F(CompanyServerExchangeTest, BadRepliesAreHandled)
{
    auto server = MakeServer();
    StartExchange({ Server(*server) });
    server->Register(serial.toStdString());

    server->OverrideNextReply({ 200, "", std::string("\x01\xFF garbage \r\n\x00 x", 14), "text/plain", "" });
    ASSERT_TRUE(PollOnce());
    EXPECT_EQ(Step(), QStringLiteral("Idle"));

    program->Log().PopupMenu_ClearJournalClick();
    server->OverrideNextReply({ 200, "", "Idle", "text/plain", "x-no-such-charset" });
    ASSERT_TRUE(PollOnce());
    EXPECT_EQ(Step(), QStringLiteral("GetRequestError"));
    EXPECT_TRUE(JournalMessages().join('\n').contains(QStringLiteral("x-no-such-charset")));

    program->Log().PopupMenu_ClearJournalClick();
    server->OverrideNextReply({ 200, "", std::string(9 * 1024 * 1024, 'a') });
    ASSERT_TRUE(PollOnce());
    EXPECT_EQ(Step(), QStringLiteral("GetRequestError"));
    EXPECT_EQ(JournalMessages().size(), 2);

    // A reply in the code page, decoded by its charset.
    server->OverrideNextReply({ 200, "", "NOTREGISTERED\r\n\xCA\xEB\xFE\xF7", "text/plain", "windows-1251" });
    ASSERT_TRUE(PollOnce());
    EXPECT_EQ(Form().CurrentStateLabel->text(), QStringLiteral("Ключ вимагає реєстрації"));
}

// A company server that drips its reply to the signature post, one byte a second: while the post
// waits, the window's event loop keeps turning (no gap of 100 ms between two turns of a 10 ms
// timer over half a second) and then a request of the exchange folder is signed and answered.
// Closing the window ends the waiting post within a second.
TEST_F(CompanyServerExchangeTest, TheWindowAndTheFolderGoOnWhileAPostWaits)
{
    CompanyServer* dripping = nullptr;
    std::atomic<bool> handedOut = false;
    auto server = MakeServer(false, [&](const companyserver::ServerEvent& Event) {
        // The poll's reply is answered as usual; the post that follows it drips.
        if (Event.Kind == companyserver::EventKind::DocumentHandedOut && !handedOut.exchange(true))
            dripping->DripNext(1, 1s);
    });
    dripping = server.get();
    StartExchange({ Server(*server) });
    server->Register(serial.toStdString());
    const QString exchange = Path("exchange");
    QDir().mkpath(exchange);
    Form().ExchangeCatalogEdit->setText(exchange);
    Form().ActivateFileExchange->setChecked(true);
    const QString request = exchange + QStringLiteral("/ZBRT_Sign_Data.txt");
    const QString result = exchange + QStringLiteral("/ZBRT_Sign_Result.txt");
    const QByteArray password = QByteArray::fromStdString(TextTo8Bit(Password));

    // The test's own steps run from a timer: while the post waits, the test's code is below it on
    // the GUI thread's stack, as every other handler is.
    QElapsedTimer clock;
    clock.start();
    qint64 lastTurn = -1;
    qint64 longestGap = 0;
    qint64 postingSince = -1;
    // The machine's own lateness over the same time: a thread that only sleeps 10 ms at a time and
    // notes how late it wakes (a loaded machine, or a sanitizer build, is late by itself). It is
    // added to the 100 ms; a post that held the GUI thread would not delay this thread.
    std::atomic<bool> measuring = false;
    std::atomic<bool> done = false;
    std::atomic<qint64> machineLateness = 0;
    std::thread control([&] {
        while (!done) {
            const auto before = std::chrono::steady_clock::now();
            std::this_thread::sleep_for(10ms);
            const auto slept = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - before)
                                   .count();
            if (measuring && slept - 10 > machineLateness)
                machineLateness = slept - 10;
        }
    });
    struct Joined {
        std::atomic<bool>& Done;
        std::thread& Thread;
        ~Joined()
        {
            Done = true;
            Thread.join();
        }
    } joined { done, control };
    bool requestPut = false;
    bool answeredWhilePosting = false;
    qint64 closedAt = -1;
    QTimer turns;
    turns.setInterval(10);
    QObject::connect(&turns, &QTimer::timeout, &Form(), [&] {
        // Gaps are measured while only the post is under way: the folder's own run (a key read and
        // a signature, on this thread by design) is not the transfer's wait.
        const qint64 now = clock.elapsed();
        // Both turns of a gap fall while the post waits (the signature before it, made on this
        // thread, is not the post's).
        const bool measured = measuring;
        measuring = client->Posting && !requestPut;
        if (measured && measuring && lastTurn >= 0)
            longestGap = std::max(longestGap, now - lastTurn);
        lastTurn = now;
        if (client->Posting && postingSince < 0 && server->WaitForRequests(2, 0ms))
            postingSince = now;
        if (!requestPut && postingSince >= 0 && now - postingSince >= 500) {
            QFile file(exchange + QStringLiteral("/.writing"));
            ASSERT_TRUE(file.open(QIODevice::WriteOnly));
            file.write("SignExternal\r\n" + password + "\r\nPayment order signed while a post waits\r\n");
            file.close();
            const timespec written[2] = { { 0, UTIME_OMIT }, { ::time(nullptr) - 2, 0 } };
            ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file.fileName()).constData(), written, 0), 0);
            ASSERT_TRUE(QFile::rename(file.fileName(), request));
            requestPut = true;
        }
        if (requestPut && closedAt < 0 && QFileInfo::exists(result)) {
            answeredWhilePosting = client->Posting;
            closedAt = clock.elapsed();
            Form().close();
        }
    });
    turns.start();
    server->Enqueue(
        serial.toStdString(), "Документ, відповідь на який надходить повільно", Password.toStdString());
    program->Exchange().PollTick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return closedAt >= 0 && !client->Posting; }, 30000))
        << JournalMessages().join('\n').toStdString();
    const qint64 postEnded = clock.elapsed();
    turns.stop();
    const qint64 lateness = machineLateness;

    EXPECT_TRUE(answeredWhilePosting);
    EXPECT_LT(longestGap, 100 + lateness) << "the event loop stood still while the post waited";
    EXPECT_LT(postEnded - closedAt, 1000) << "closing the window ends the waiting post";
    // The signature reached the server; its reply never came whole, and the command never ended.
    EXPECT_EQ(server->Signatures().size(), 1u);
    EXPECT_FALSE(JournalMessages().contains(QStringLiteral("Команда FORSIGNING оброблена.")));
    std::printf("longest gap between turns while the post waited: %lld ms (the machine's own lateness: %lld "
                "ms); the post ended %lld ms after the close\n",
        static_cast<long long>(longestGap), static_cast<long long>(lateness),
        static_cast<long long>(postEnded - closedAt));
    const auto requests = server->Requests();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_EQ(requests[1].Method, "POST");
    EXPECT_EQ(requests[1].Query.at("Func"), "Quillmark_SetSign");
    EXPECT_GE(server->StopNotices().size(), 1u);
}

TEST_F(CompanyServerExchangeTest, ClosingTheWindowStillSendsTheStopNotice)
{
    auto server = MakeServer();
    StartExchange({ Server(*server) });
    server->Register(serial.toStdString());
    server->DelayNext(2, 300ms); // the notices are still under way when the window goes
    Form().show();
    Form().close();
    EXPECT_GE(server->StopNotices().size(), 1u);
    EXPECT_EQ(server->StopNotices().front(), serial.toStdString());
}

// Debian's tinyproxy on a free loopback port, in the foreground, logging every request.
class Tinyproxy {
public:
    explicit Tinyproxy(const QString& Folder)
        : log(Folder + QStringLiteral("/tinyproxy.log"))
    {
        QTcpServer probe;
        probe.listen(QHostAddress::LocalHost);
        port = probe.serverPort();
        probe.close();
        const QString config = Folder + QStringLiteral("/tinyproxy.conf");
        QFile file(config);
        if (!file.open(QIODevice::WriteOnly))
            return;
        file.write(QStringLiteral("Port %1\nListen 127.0.0.1\nAllow 127.0.0.1\nTimeout 30\nLogFile \"%2\"\n"
                                  "LogLevel Info\nMaxClients 10\n")
                       .arg(port)
                       .arg(log)
                       .toUtf8());
        file.close();
        process.start(QStringLiteral("tinyproxy"), { QStringLiteral("-d"), QStringLiteral("-c"), config });
        started = process.waitForStarted(5000)
            && QTest::qWaitFor(
                [this] {
                    QTcpSocket socket;
                    socket.connectToHost(QHostAddress::LocalHost, port);
                    return socket.waitForConnected(200);
                },
                5000);
    }
    ~Tinyproxy()
    {
        process.kill();
        process.waitForFinished(5000);
    }
    QString Log() const
    {
        QFile file(log);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    }
    bool started = false;
    quint16 port = 0;

private:
    QString log;
    QProcess process;
};

TEST_F(CompanyServerExchangeTest, PollsGoThroughTheProxyOnlyWhenItIsOn)
{
    if (QStandardPaths::findExecutable(QStringLiteral("tinyproxy")).isEmpty())
        GTEST_SKIP() << "tinyproxy is not installed";
    auto server = MakeServer();
    StartExchange({ Server(*server) });
    server->Register(serial.toStdString());
    Tinyproxy proxy(Path("."));
    ASSERT_TRUE(proxy.started);
    const QString connect = QStringLiteral("CONNECT 127.0.0.1:%1").arg(server->Port());
    auto connects = [&] { return proxy.Log().count(connect); };

    Form().ProxyServerNameEdit->setText(QStringLiteral("127.0.0.1"));
    Form().ProxyServerPortEdit->setText(QString::number(proxy.port));
    Form().UseProxyServer->setChecked(true);
    ASSERT_TRUE(PollOnce());
    EXPECT_EQ(Step(), QStringLiteral("Idle"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return connects() == 1; }, 5000)) << proxy.Log().toStdString();

    Form().UseProxyServer->setChecked(false);
    ASSERT_TRUE(PollOnce());
    Form().UseProxyServer->setChecked(true);
    Form().ProxyServerPortEdit->clear();
    ASSERT_TRUE(PollOnce());
    EXPECT_EQ(Step(), QStringLiteral("Idle"));
    EXPECT_EQ(server->Requests().size(), 3u);
    QTest::qWait(200);
    EXPECT_EQ(connects(), 1) << "no proxy when it is off or its port is empty";
}

} // namespace
