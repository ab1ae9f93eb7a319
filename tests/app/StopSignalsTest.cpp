#include "app/StopSignals.h"
#include "CompanyServer.h"
#include "DemoKey.h"
#include "platform/registry/RegFileStore.h"
#include "server_exchange/Deployment.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/types.h>

namespace {

using namespace std::chrono_literals;

TEST(StopSignalsTest, TheFirstSignalIsHandledInTheEventLoop)
{
    for (const int signal : { SIGTERM, SIGINT }) {
        std::vector<int> stops;
        {
            StopSignals handler([&stops](int Signal) { stops.push_back(Signal); });
            ASSERT_TRUE(handler.Installed());
            std::raise(signal);
            EXPECT_TRUE(stops.empty()) << "handled inside the signal handler";
            EXPECT_TRUE(QTest::qWaitFor([&stops] { return !stops.empty(); }, 5000));
        }
        EXPECT_EQ(stops, std::vector<int>({ signal }));
    }
}

TEST(StopSignalsTest, ASecondSignalEndsTheProcessAtOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int signal : { SIGTERM, SIGINT }) {
        EXPECT_EXIT(
            {
                StopSignals handler([](int) {});
                std::raise(signal);
                std::raise(signal); // before the first reached the event loop
                std::_Exit(0);
            },
            ::testing::KilledBySignal(signal), "");
    }
}

// The real program, offscreen, with a demo key, a company server simulator and settings of its own.
class ProgramStopTest : public ::testing::Test {
protected:
    ProgramStopTest()
    {
        const auto ca = demokey::MakeCa(demokey::KeyAlgorithm::EcP256, "Тестовий ЦСК");
        const auto user = demokey::MakeUser(ca, demokey::KeyAlgorithm::EcP256);
        keyFile = Path("Key-6.dat");
        demokey::WriteFile(
            keyFile.toStdString(), demokey::ExportPkcs12(user, ca.Certificate.get(), "пароль"));
        QDir().mkpath(Path("trusted"));
        demokey::WriteFile(
            Path("trusted/ca.pem").toStdString(), demokey::CertificatePem(ca.Certificate.get()));

        companyserver::CompanyServerOptions options;
        options.Tls = companyserver::MakeTestTls(Path("tls").toStdString());
        options.RegisterEveryKey = true;
        server = std::make_unique<companyserver::CompanyServer>(options);
        server->Start();
        QFile deployment(Path("deployment.ini"));
        EXPECT_TRUE(deployment.open(QIODevice::WriteOnly));
        deployment.write(
            "[servers]\n1=" + deployment::EncodeMaskedHex(QString::fromStdString(server->BaseUrl())).toUtf8()
            + "\n[tls]\nca_file=" + QByteArray::fromStdString(options.Tls.CaFile) + "\n");
        deployment.close();

        RegFileStore settings(Path("config"));
        auto key = settings.OpenKey(QStringLiteral("Software\\Vesk\\User_Quillmark"), true);
        key->WriteText(QStringLiteral("Key Type Index"), QStringLiteral("Файл"));
        key->WriteText(QStringLiteral("Key File Name"), keyFile);
        key->WriteText(QStringLiteral("User Name 1"), QStringLiteral("Користувач 1"));
        key->WriteText(QStringLiteral("User Device 1"), QStringLiteral("пароль")); // the old plain form
        key->WriteNumber(QStringLiteral("Check Interval"), 300);
        EXPECT_TRUE(key->Save());
    }

    QString Path(const char* Name) const { return home.filePath(QString::fromUtf8(Name)); }
    QByteArray Settings() const
    {
        QFile file(Path("config/Vesk/User_Quillmark.reg"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Starts the program and waits until it polls the server (its start sequence has run).
    void StartProgram()
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name :
            { "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR" })
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), Path("config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), Path("data"));
        environment.insert(QStringLiteral("QUILLMARK_DEPLOYMENT"), Path("deployment.ini"));
        environment.insert(QStringLiteral("QUILLMARK_TRUSTED_CA"), Path("trusted"));
        program.setProcessEnvironment(environment);
        program.setProcessChannelMode(QProcess::MergedChannels);
        program.start(QStringLiteral(QUILLMARK_PROGRAM), {});
        const std::size_t requests = server->Requests().size();
        ASSERT_TRUE(program.waitForStarted(10000));
        ASSERT_TRUE(server->WaitForRequests(requests + 1, 20s)) << Output().toStdString();
    }
    QString Output() { return QString::fromUtf8(program.readAll()); }

    QTemporaryDir home;
    QString keyFile;
    std::unique_ptr<companyserver::CompanyServer> server;
    QProcess program;
};

TEST_F(ProgramStopTest, SigtermClosesTheProgramAsClosingItsWindowDoes)
{
    for (const int signal : { SIGTERM, SIGINT }) {
        SCOPED_TRACE(signal);
        const std::size_t noticesBefore = server->StopNotices().size();
        StartProgram();
        ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), signal), 0);
        ASSERT_TRUE(program.waitForFinished(20000));
        const QString output = Output();
        EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output.toStdString();
        EXPECT_EQ(program.exitCode(), 0);
        EXPECT_GT(server->StopNotices().size(), noticesBefore) << "the company server was told";
        EXPECT_TRUE(Settings().contains("\"Service Version\"=\"02.06\"")) << "the settings were saved";
        EXPECT_TRUE(output.contains(QStringLiteral("Отримано сигнал"))) << output.toStdString();
    }
}

} // namespace
