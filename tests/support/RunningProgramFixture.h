#pragma once

// The real program (build/quillmark) as a process of its own: offscreen, with a demo key, a company
// server simulator and a settings folder of the test's own.
#include "CompanyServer.h"
#include "DemoKey.h"
#include "platform/registry/RegFileStore.h"
#include "server_exchange/Deployment.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

class RunningProgramFixture : public ::testing::Test {
protected:
    RunningProgramFixture()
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
        options.Events = [this](const companyserver::ServerEvent& Event) {
            std::lock_guard lock(eventsMutex);
            if (onServerEvent)
                onServerEvent(Event);
        };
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
    ~RunningProgramFixture() override
    {
        // A test that failed half-way leaves no program behind.
        if (program.state() != QProcess::NotRunning) {
            program.kill();
            program.waitForFinished(10000);
        }
        {
            std::lock_guard lock(eventsMutex);
            onServerEvent = nullptr;
        }
        server->Stop();
    }

    QString Path(const char* Name) const { return home.filePath(QString::fromUtf8(Name)); }
    QByteArray Settings() const
    {
        QFile file(Path("config/Vesk/User_Quillmark.reg"));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // The environment of a program with the test's settings folder (ConfigFolder: another one).
    QProcessEnvironment Environment(const QString& ConfigFolder = {}) const
    {
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name :
            { "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR" })
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("HOME"), home.path());
        environment.insert(
            QStringLiteral("XDG_CONFIG_HOME"), ConfigFolder.isEmpty() ? Path("config") : ConfigFolder);
        environment.insert(QStringLiteral("XDG_DATA_HOME"), Path("data"));
        environment.insert(QStringLiteral("QUILLMARK_DEPLOYMENT"), Path("deployment.ini"));
        environment.insert(QStringLiteral("QUILLMARK_TRUSTED_CA"), Path("trusted"));
        return environment;
    }

    // Starts the program and waits until it polls the server (its start sequence has run).
    void StartProgram(const QStringList& Words = {})
    {
        program.setProcessEnvironment(Environment());
        program.setProcessChannelMode(QProcess::MergedChannels);
        const std::size_t requests = server->Requests().size();
        program.start(QStringLiteral(QUILLMARK_PROGRAM), Words);
        ASSERT_TRUE(program.waitForStarted(10000));
        ASSERT_TRUE(server->WaitForRequests(requests + 1, std::chrono::seconds(20)))
            << Output().toStdString();
    }
    QString Output() { return QString::fromUtf8(program.readAll()); }
    // The serial number of the key the program polls with.
    std::string PolledSerial() const
    {
        for (const auto& request : server->Requests()) {
            if (const auto key = request.Query.find("Key"); key != request.Query.end())
                return key->second;
        }
        return {};
    }
    // Runs on the server's thread for each of its events, from now on.
    void OnServerEvent(std::function<void(const companyserver::ServerEvent&)> Handler)
    {
        std::lock_guard lock(eventsMutex);
        onServerEvent = std::move(Handler);
    }

    QTemporaryDir home;
    QString keyFile;
    std::unique_ptr<companyserver::CompanyServer> server;
    QProcess program;

private:
    std::mutex eventsMutex;
    std::function<void(const companyserver::ServerEvent&)> onServerEvent;
};
