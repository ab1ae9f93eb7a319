// Signatures at level T while the time-stamping authority takes 4 s to answer: the exchange
// folder's request and the company server's document are signed, the window's event loop turns
// meanwhile, and a key test and an endpoint's request made while the authority holds a query end
// before it answers. The program runs on our real signature library and libcurl client, against
// the company server simulator and a loopback authority of a CA made at test time.
#include "CompanyServer.h"
#include "EuSignTestSupport.h"
#include "LoopbackTimeStampServer.h"
#include "OpensslPki.h"
#include "core/EightBitText.h"
#include "server_exchange/CurlExchangeClient.h"
#include "server_exchange/Deployment.h"
#include "support/LocalEndpointCalls.h"
#include "support/RealKeyFixture.h"

#include <QUrl>

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <openssl/cms.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using eusigntest::Bytes;

constexpr auto AuthorityDelay = 4s;

// Whether the Base64 text of a SignedData carries a signature time-stamp token on its signer.
bool CarriesTimeStamp(const QByteArray& Base64)
{
    const QByteArray der = QByteArray::fromBase64(Base64);
    const auto* cursor = reinterpret_cast<const unsigned char*>(der.constData());
    const eusign::CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, der.size()));
    CMS_SignerInfo* signer = cms ? sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0) : nullptr;
    return signer != nullptr && CMS_unsigned_get_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, -1) >= 0;
}

// Turns of the GUI thread's event loop, every 10 ms, with the longest gap between two turns that
// both fall while Measured says so. Beside it, a thread that only sleeps 10 ms at a time notes how
// late it wakes: the machine's own lateness (load, a sanitizer build), which a GUI thread waiting
// for the network would not cause.
class LoopWatch {
public:
    explicit LoopWatch(std::function<bool()> Measured, std::function<void()> EachTurn)
        : measured(std::move(Measured))
        , eachTurn(std::move(EachTurn))
    {
        clock.start();
        QObject::connect(&turns, &QTimer::timeout, [this] { Turn(); });
        turns.start(10);
        control = std::thread([this] {
            while (!done) {
                const auto before = std::chrono::steady_clock::now();
                std::this_thread::sleep_for(10ms);
                const auto late = std::chrono::duration_cast<std::chrono::milliseconds>(
                                      std::chrono::steady_clock::now() - before)
                                      .count()
                    - 10;
                if (measuring && late > lateness)
                    lateness = late;
            }
        });
    }
    ~LoopWatch()
    {
        done = true;
        control.join();
    }
    qint64 LongestGap() const { return longestGap; }
    qint64 Lateness() const { return lateness; }

private:
    void Turn()
    {
        const qint64 now = clock.elapsed();
        const bool before = measuring;
        measuring = measured();
        if (before && measuring && lastTurn >= 0)
            longestGap = std::max(longestGap, now - lastTurn);
        lastTurn = now;
        eachTurn();
    }

    std::function<bool()> measured;
    std::function<void()> eachTurn;
    QElapsedTimer clock;
    QTimer turns;
    qint64 lastTurn = -1;
    qint64 longestGap = 0;
    std::atomic<bool> measuring = false;
    std::atomic<bool> done = false;
    std::atomic<qint64> lateness = 0;
    std::thread control;
};

class SlowAuthorityTest : public RealKeyFixture {
public:
    SlowAuthorityTest()
    {
        // The authority's CA is trusted beside the key's, before the library first builds its store.
        std::filesystem::copy_file(ca.Certificate(), Path("trusted/authority-ca.pem").toStdString());
        tls = companyserver::MakeTestTls(Path("tls").toStdString());
        companyserver::CompanyServerOptions options;
        options.Tls = tls;
        options.SignatureTrustFile = CaFile.toStdString();
        server = std::make_unique<companyserver::CompanyServer>(options);
        server->Start();
    }
    ~SlowAuthorityTest() override
    {
        if (program)
            program->Exchange().Shutdown(2000);
        server->Stop();
    }

    // The program with the key read, the company exchange on (ticked by hand), the folder exchange
    // on, and signatures at level T from the slow authority.
    void StartAll()
    {
        StartProgram();
        deployment::CompanyServers deployed;
        deployed.Addresses[1] = deployment::EncodeMaskedHex(QString::fromStdString(server->BaseUrl()));
        deployed.CaFile = QString::fromStdString(tls.CaFile);
        program->Exchange().UseServers(deployed);
        program->Exchange().UseClient(
            std::make_unique<CurlExchangeClient>(program->Exchange(), Form(), deployed.CaFile));
        Form().UserComboBox->addItem(QStringLiteral("Користувач"));
        State().UserPasswords[0] = Password;
        State().UserCount = 1;
        Form().ActivateDataExchange->setChecked(true);
        ASSERT_TRUE(Session().KeyAvailable()) << Journal().toStdString();
        Form().CommandTimer->SetEnabled(false);
        serial = QString::fromLatin1(Session().KeyOwnerInfo.Serial);
        server->Register(serial.toStdString());

        State().UserTspServers = QString::fromStdString(authority.Url());
        State().UserSignatureLevel = QStringLiteral("T");
        program->SignaturePolicies().Apply(State(), program->Model().Values());

        ASSERT_TRUE(program->Endpoint().Start(FreeLoopbackPort()));

        QDir().mkpath(Path("exchange"));
        Form().ExchangeCatalogEdit->setText(Path("exchange"));
        Form().ActivateFileExchange->setChecked(true);
    }
    // A finished request file, renamed into place.
    void PutRequest(const QByteArray& Data)
    {
        QFile file(Path("exchange/.writing"));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(
            "SignExternal\r\n" + QByteArray::fromStdString(TextTo8Bit(Password)) + "\r\n" + Data + "\r\n");
        file.close();
        const timespec written[2] = { { 0, UTIME_OMIT }, { ::time(nullptr) - 2, 0 } };
        ASSERT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(file.fileName()).constData(), written, 0), 0);
        ASSERT_TRUE(QFile::rename(file.fileName(), Path("exchange/ZBRT_Sign_Data.txt")));
    }
    QString Journal() { return Form().JournalMemo->toPlainText(); }
    // The authority holds a query that it has not answered yet.
    bool AuthorityHolds() const { return authority.Requests() > answered; }

    eusigntest::OpensslCa ca { eusigntest::NewFolder("slow-authority"), "Quillmark Slow TSA CA" };
    eusigntest::Issued tsa = ca.Issue(
        "Slow authority", "keyUsage = critical,digitalSignature\nextendedKeyUsage = critical,timeStamping");
    std::atomic<int> answered = 0;
    // Answers each query AuthorityDelay after it came.
    LoopbackTimeStampServer authority { [this](const Bytes& Query) -> std::optional<Bytes> {
        const auto came = std::chrono::steady_clock::now();
        Bytes reply = ca.TimeStampReply(tsa, Query);
        std::this_thread::sleep_until(came + AuthorityDelay);
        ++answered;
        return reply;
    } };
    companyserver::TlsFiles tls;
    std::unique_ptr<companyserver::CompanyServer> server;
    QString serial;
};

TEST_F(SlowAuthorityTest, TheWindowGoesOnWhileSignaturesWaitForTheirTimeStamps)
{
    StartAll();
    const QString result = Path("exchange/ZBRT_Sign_Result.txt");
    bool keyTested = false;
    int answeredAtKeyTest = -1;
    // From a connection thread of the endpoint, meanwhile: a container to check, which reads the
    // key with the request's password (the library finalized and the key read anew under the
    // waiting signature) and is refused as no signature.
    std::thread caller;
    std::atomic<long> endpointStatus = 0;
    std::atomic<int> answeredAtEndpointReply = -1;
    const struct Joined {
        std::thread& Thread;
        ~Joined()
        {
            if (Thread.joinable())
                Thread.join();
        }
    } joined { caller };
    LoopWatch watch([this] { return AuthorityHolds(); },
        [&] {
            // Once the folder's query is with the authority: the key test, as the button runs it.
            if (!keyTested && authority.Requests() == 1 && AuthorityHolds()) {
                keyTested = true;
                caller = std::thread([&, port = program->Endpoint().Port()] {
                    const std::string body = "not a signed container";
                    const Reply reply = CallEndpoint(port, "POST",
                        "/UnSignInternal?" + QUrl::toPercentEncoding(Password).toStdString() + "&"
                            + std::to_string(body.size()),
                        body);
                    answeredAtEndpointReply = answered.load();
                    endpointStatus = reply.status;
                });
                Form().TestButton->click();
                answeredAtKeyTest = answered;
            }
        });

    PutRequest("Платіжне доручення з позначкою часу");
    ASSERT_TRUE(QTest::qWaitFor([&] { return QFileInfo::exists(result); }, 30000)) << Journal().toStdString();
    caller.join();
    QFile answer(result);
    ASSERT_TRUE(answer.open(QIODevice::ReadOnly));
    EXPECT_TRUE(CarriesTimeStamp(answer.readAll()));
    EXPECT_FALSE(QFileInfo::exists(Path("exchange/ZBRT_Sign_Error.txt")));

    // The company server's document: signed, posted, and only then the next poll may go.
    server->Enqueue(serial.toStdString(), "Документ з позначкою часу", Password.toStdString());
    program->Exchange().SetStep(ServerExchange::StepIdle);
    program->Exchange().PollTick();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !server->Signatures().empty(); }, 30000))
        << Journal().toStdString();
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return Journal().contains(QStringLiteral("Команда FORSIGNING оброблена.")); }, 10000));
    const auto signatures = server->Signatures();
    ASSERT_EQ(signatures.size(), 1u);
    EXPECT_TRUE(signatures[0].Verified) << signatures[0].Detail;
    EXPECT_TRUE(CarriesTimeStamp(QByteArray::fromBase64(QByteArray::fromStdString(signatures[0].Body))));
    EXPECT_EQ(authority.Requests(), 2);

    // The key test ran while the folder's query waited, and ended before the authority answered.
    ASSERT_TRUE(keyTested);
    EXPECT_EQ(answeredAtKeyTest, 0);
    const QString journal = Journal();
    const qsizetype keyReady
        = journal.indexOf(QStringLiteral("Електронний ключ користувача Користувач готовий до роботи."));
    const qsizetype folderAnswered = journal.indexOf(QStringLiteral("Команда SignExternal оброблена."));
    EXPECT_GE(keyReady, 0) << journal.toStdString();
    EXPECT_LT(keyReady, folderAnswered) << journal.toStdString();
    EXPECT_EQ(endpointStatus, 203);
    EXPECT_EQ(answeredAtEndpointReply, 0);
    // A waiting GUI thread would leave gaps of seconds; the margin holds for a loaded machine and
    // a sanitizer build, beside the machine's own lateness.
    EXPECT_LT(watch.LongestGap(), 400 + watch.Lateness())
        << "the event loop stood still while a signature waited";
    std::printf("longest gap between turns of the event loop while the authority held a query: %lld ms (the "
                "machine's own lateness: %lld ms)\n",
        static_cast<long long>(watch.LongestGap()), static_cast<long long>(watch.Lateness()));
}

// The manual panel's signature waits too: meanwhile its data field cannot change and a second
// click asks for nothing, so that the signature shown is the one of the data beside it.
TEST_F(SlowAuthorityTest, TheManualPanelHoldsItsDataWhileItsSignatureWaits)
{
    StartAll();
    const QString data = QStringLiteral("Дані, підписані вручну");
    Form().SignDataEdit->setText(data);
    bool tried = false;
    bool heldStill = false;
    LoopWatch watch([this] { return AuthorityHolds(); },
        [&] {
            if (tried || !AuthorityHolds())
                return;
            tried = true;
            heldStill = Form().SignDataEdit->isReadOnly() && !Form().GetSignButton->isEnabled()
                && !Form().PasteButton->isEnabled();
            Form().GetSignButton->click(); // disabled: nothing happens
            program->Panel().GetSignButtonClick(); // called anyway: still nothing
        });
    Form().GetSignButton->click();

    EXPECT_TRUE(tried);
    EXPECT_TRUE(heldStill);
    EXPECT_EQ(authority.Requests(), 1);
    EXPECT_EQ(Form().SignDataEdit->text(), data);
    EXPECT_TRUE(CarriesTimeStamp(Form().ResultDataEdit->text().toLatin1())) << Journal().toStdString();
    EXPECT_FALSE(Form().SignDataEdit->isReadOnly());
    EXPECT_TRUE(Form().GetSignButton->isEnabled());
    EXPECT_TRUE(Form().PasteButton->isEnabled());
    EXPECT_LT(watch.LongestGap(), 400 + watch.Lateness());
    std::printf("manual panel: longest gap while the authority held its query: %lld ms (the machine's own "
                "lateness: %lld ms)\n",
        static_cast<long long>(watch.LongestGap()), static_cast<long long>(watch.Lateness()));
}

} // namespace
