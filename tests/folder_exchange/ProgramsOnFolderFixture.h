/*
 * Runs up to two real program processes against one folder in a temporary tree, so tests can drive
 * them the way outside callers do. The constructor makes a certificate authority, a user key file
 * and the folder. Start then launches a process whose output goes to a file, and Started watches
 * that file for the journal. After that Put drops in a request, WaitForAnswer polls for the answer
 * file, and VerifiesWithOpenSsl checks the signature it carried independently of the program.
 * Everything passes through files and polling, so each wait has a time limit.
 */
#pragma once

// Real programs (build/quillmark), each with a home and settings of its own, on one exchange
// folder of the test's own, the folder switched on; requests are put as careful callers put them.
#include "DemoKey.h"
#include "folder_exchange/FolderExchange.h"
#include "platform/registry/RegFileStore.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

#include <sys/stat.h>

class ProgramsOnFolderFixture : public ::testing::Test {
protected:
    using Clock = std::chrono::steady_clock;
    // Encrypts the exported key file, so a request has to carry this same password for the key to
    // open.
    static constexpr const char* KeyPassword = "shared-folder-pw";

    // googletest builds the fixture anew for each test, so keys, homes and the folder are not
    // shared between tests.
    ProgramsOnFolderFixture()
    {
        const auto ca = demokey::MakeCa(demokey::KeyAlgorithm::EcP256, "Тестовий ЦСК");
        const auto user = demokey::MakeUser(ca, demokey::KeyAlgorithm::EcP256);
        keyFile = Path("Key-6.dat");
        demokey::WriteFile(
            keyFile.toStdString(), demokey::ExportPkcs12(user, ca.Certificate.get(), KeyPassword));
        QDir().mkpath(Path("trusted"));
        caFile = Path("trusted/ca.pem");
        demokey::WriteFile(caFile.toStdString(), demokey::CertificatePem(ca.Certificate.get()));
        exchange = Path("exchange");
        QDir().mkpath(exchange);
    }
    // Runs before the members are destroyed, so no program is still writing under root when the
    // temporary tree is removed.
    ~ProgramsOnFolderFixture() override
    {
        for (QProcess& program : programs)
            if (program.state() != QProcess::NotRunning) {
                program.kill();
                program.waitForFinished(5000);
            }
    }

    QString Path(const QString& Name) const { return root.filePath(Name); }
    QString Path(const char* Name) const { return Path(QString::fromUtf8(Name)); }
    QString File(const QString& Name) const { return QDir(exchange).filePath(Name); }
    // Takes a full path, unlike File. A file that can't be opened gives the same empty bytes as an
    // empty one, which lets pollers call this before the file exists.
    QByteArray Read(const QString& Name) const
    {
        QFile file(Name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QString Home(int Index) const { return Path(QStringLiteral("home%1").arg(Index)); }
    // The settings file program Index saves.
    QByteArray Settings(int Index) const
    {
        return Read(Home(Index) + QStringLiteral("/config/Vesk/User_Quillmark.reg"));
    }

    // Program Index with its own home, settings and runtime folder, the exchange folder switched
    // on; Extra is added to its environment. Its settings are written at the first start only.
    void Start(int Index, const QProcessEnvironment& Extra = {})
    {
        const QString home = Home(Index);
        // The home's existence marks a first start. A later start with the same Index keeps
        // whatever the program saved, so a restart after a kill continues from its own settings.
        if (!QFileInfo::exists(home)) {
            QDir().mkpath(home + QStringLiteral("/runtime"));
            ::chmod(QFile::encodeName(home + QStringLiteral("/runtime")).constData(), 0700);
            RegFileStore settings(home + QStringLiteral("/config"));
            auto key = settings.OpenKey(QStringLiteral("Software\\Vesk\\User_Quillmark"), true);
            key->WriteText(QStringLiteral("Key Type Index"), QStringLiteral("Файл"));
            key->WriteText(QStringLiteral("Key File Name"), keyFile);
            key->WriteNumber(QStringLiteral("File Exchange activated"), 1);
            key->WriteText(QStringLiteral("Exchange Catalog 1"), exchange);
            // A failed ASSERT leaves just this function, not the calling test, so callers follow
            // Start with a check such as Started.
            ASSERT_TRUE(key->Save());
        }

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // Cuts the program off from the desktop session of whoever runs the tests; the offscreen
        // platform draws its windows without a display.
        for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS" })
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
        // The fixture never creates this file.
        environment.insert(QStringLiteral("QUILLMARK_DEPLOYMENT"), Path("no-deployment.ini"));
        environment.insert(QStringLiteral("QUILLMARK_TRUSTED_CA"), Path("trusted"));
        // Inserted last, so a value in Extra wins over the ones set above.
        for (const QString& name : Extra.keys())
            environment.insert(name, Extra.value(name));
        QProcess& program = programs[Index];
        program.setProcessEnvironment(environment);
        program.setStandardOutputFile(Output(Index));
        program.setStandardErrorFile(Output(Index), QIODevice::Append);
        program.start(QStringLiteral(QUILLMARK_PROGRAM), {});
        ASSERT_TRUE(program.waitForStarted(10000));
    }
    // Each start's output replaces the last one's.
    QString Output(int Index) const { return Path(QStringLiteral("output%1.txt").arg(Index)); }
    QString Journal(int Index) const { return QString::fromUtf8(Read(Output(Index))); }
    // The program's window was shown and its start sequence ran: its journal reached the output.
    bool Started(int Index) const
    {
        return WaitFor([&] { return Journal(Index).contains(QStringLiteral("Файл розгортання")); });
    }
    // Polls until Done holds or the time is up. Done is not tried again after the deadline, so a
    // zero Wait gives false without calling it.
    template <typename Condition>
    static bool WaitFor(Condition Done, std::chrono::milliseconds Wait = std::chrono::seconds(30))
    {
        const auto deadline = Clock::now() + Wait;
        while (Clock::now() < deadline) {
            if (Done())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // Written under another name and renamed in, as callers are told to.
    void Put(const QByteArray& Bytes)
    {
        // The temporary name lies in the same folder, so the rename is a single step and a program
        // never sees a half-written request.
        QFile file(File(QStringLiteral(".writing")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(Bytes), Bytes.size());
        file.close();
        // QFile::rename does not overwrite: if an earlier request has not been taken yet, this
        // fails the test instead of replacing it.
        ASSERT_TRUE(QFile::rename(file.fileName(), File(FolderExchange::RequestFileName)));
    }
    // The first answer to appear, as its file name and bytes; nothing when none came in time.
    std::optional<std::pair<QString, QByteArray>> WaitForAnswer(
        std::chrono::milliseconds Wait = std::chrono::seconds(15)) const
    {
        std::optional<std::pair<QString, QByteArray>> answer;
        // The answer file is read but not removed. One left from an earlier request would be
        // returned at once, so a test must be sure it is gone before waiting for the next.
        WaitFor(
            [&] {
                for (const QString& name : { FolderExchange::ResultFileName, FolderExchange::ErrorFileName })
                    if (QFileInfo::exists(File(name))) {
                        answer = std::pair { name, Read(File(name)) };
                        return true;
                    }
                return false;
            },
            Wait);
        return answer;
    }
    // Index just picks the names of the scratch files. False covers a bad signature as well as
    // openssl failing to start or running over its time.
    bool VerifiesWithOpenSsl(int Index, const QByteArray& Signature, const QByteArray& Content) const
    {
        const QString content = Path(QStringLiteral("content%1.bin").arg(Index));
        const QString signature = Path(QStringLiteral("signature%1.der").arg(Index));
        QFile contentFile(content);
        QFile signatureFile(signature);
        if (!contentFile.open(QIODevice::WriteOnly) || !signatureFile.open(QIODevice::WriteOnly))
            return false;
        contentFile.write(Content);
        // The answer is Base64 text, while openssl is told to expect DER. The signature is
        // detached, so the content goes in a file of its own.
        signatureFile.write(QByteArray::fromBase64(Signature));
        contentFile.close();
        signatureFile.close();
        QProcess openssl;
        openssl.start(QStringLiteral("openssl"),
            { "cms", "-verify", "-binary", "-inform", "DER", "-in", signature, "-content", content, "-CAfile",
                caFile, "-out", Path("out.bin") });
        return openssl.waitForFinished(30000) && openssl.exitStatus() == QProcess::NormalExit
            && openssl.exitCode() == 0;
    }

    // Declared before programs, so it is destroyed after them.
    QTemporaryDir root;
    QString keyFile;
    QString caFile;
    QString exchange;
    // Index is 0 or 1 throughout and is not checked.
    QProcess programs[2];
};
