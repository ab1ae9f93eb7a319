// Two real programs (build/quillmark), each with settings of its own, on one exchange folder: a
// caller sends requests one after another, deleting each answer before the next request, as the
// callers of the folder do. Every request must be signed once, by one of the two, and every answer
// must be the signature of its own request (checked with `openssl cms`).
#include "DemoKey.h"
#include "folder_exchange/FolderExchange.h"
#include "platform/registry/RegFileStore.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>
#include <thread>

#include <sys/stat.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int Requests = 100;
constexpr auto AnswerWait = 15s; // for one request; a tick is 500 ms
const char* const KeyPassword = "shared-folder-pw";

class SharedFolderTest : public ::testing::Test {
protected:
    SharedFolderTest()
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
    ~SharedFolderTest() override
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
    QByteArray Read(const QString& Name) const
    {
        QFile file(Name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Program Index with its own home, settings and runtime folder, the exchange folder switched on.
    void Start(int Index)
    {
        const QString home = Path(QStringLiteral("home%1").arg(Index));
        QDir().mkpath(home + QStringLiteral("/runtime"));
        ::chmod(QFile::encodeName(home + QStringLiteral("/runtime")).constData(), 0700);
        RegFileStore settings(home + QStringLiteral("/config"));
        auto key = settings.OpenKey(QStringLiteral("Software\\Vesk\\User_Quillmark"), true);
        key->WriteText(QStringLiteral("Key Type Index"), QStringLiteral("Файл"));
        key->WriteText(QStringLiteral("Key File Name"), keyFile);
        key->WriteNumber(QStringLiteral("File Exchange activated"), 1);
        key->WriteText(QStringLiteral("Exchange Catalog 1"), exchange);
        ASSERT_TRUE(key->Save());

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (const char* name : { "DISPLAY", "WAYLAND_DISPLAY", "DBUS_SESSION_BUS_ADDRESS" })
            environment.remove(QString::fromLatin1(name));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("HOME"), home);
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        environment.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/data"));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), home + QStringLiteral("/runtime"));
        environment.insert(QStringLiteral("QUILLMARK_DEPLOYMENT"), Path("no-deployment.ini"));
        environment.insert(QStringLiteral("QUILLMARK_TRUSTED_CA"), Path("trusted"));
        QProcess& program = programs[Index];
        program.setProcessEnvironment(environment);
        program.setStandardOutputFile(Output(Index));
        program.setStandardErrorFile(Output(Index), QIODevice::Append);
        program.start(QStringLiteral(QUILLMARK_PROGRAM), {});
        ASSERT_TRUE(program.waitForStarted(10000));
    }
    QString Output(int Index) const { return Path(QStringLiteral("output%1.txt").arg(Index)); }
    QString Journal(int Index) const { return QString::fromUtf8(Read(Output(Index))); }
    // The program's window was shown and its start sequence ran: its journal reached the output.
    bool Started(int Index) const
    {
        const auto deadline = Clock::now() + 30s;
        while (Clock::now() < deadline) {
            if (Journal(Index).contains(QStringLiteral("Файл розгортання")))
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    // Written under another name and renamed in, as callers are told to.
    void Put(const QByteArray& Bytes)
    {
        QFile file(File(QStringLiteral(".writing")));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(Bytes), Bytes.size());
        file.close();
        ASSERT_TRUE(QFile::rename(file.fileName(), File(FolderExchange::RequestFileName)));
    }
    // The first answer to appear, as its file name and bytes; nothing when none came in time.
    std::optional<std::pair<QString, QByteArray>> WaitForAnswer() const
    {
        const auto deadline = Clock::now() + AnswerWait;
        while (Clock::now() < deadline) {
            for (const QString& name : { FolderExchange::ResultFileName, FolderExchange::ErrorFileName })
                if (QFileInfo::exists(File(name)))
                    return std::pair { name, Read(File(name)) };
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }
    bool VerifiesWithOpenSsl(int Index, const QByteArray& Signature, const QByteArray& Content) const
    {
        const QString content = Path(QStringLiteral("content%1.bin").arg(Index));
        const QString signature = Path(QStringLiteral("signature%1.der").arg(Index));
        QFile contentFile(content);
        QFile signatureFile(signature);
        if (!contentFile.open(QIODevice::WriteOnly) || !signatureFile.open(QIODevice::WriteOnly))
            return false;
        contentFile.write(Content);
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

    QTemporaryDir root;
    QString keyFile;
    QString caFile;
    QString exchange;
    QProcess programs[2];
};

TEST_F(SharedFolderTest, EachRequestIsSignedOnceAndAnsweredWithItsOwnSignature)
{
    Start(0);
    Start(1);
    ASSERT_TRUE(Started(0)) << Journal(0).toStdString();
    ASSERT_TRUE(Started(1)) << Journal(1).toStdString();

    std::vector<QByteArray> data;
    std::vector<QByteArray> signatures;
    for (int i = 0; i < Requests; ++i) {
        SCOPED_TRACE(i);
        // Each request's data its own: a number and random bytes (CR LF and zero bytes among them).
        QByteArray bytes = "Payment " + QByteArray::number(i) + " ";
        for (int b = 0; b < 24; ++b)
            bytes.append(static_cast<char>(QRandomGenerator::global()->bounded(256)));
        data.push_back(bytes);
        ASSERT_FALSE(QFileInfo::exists(File(FolderExchange::ResultFileName))) << "a late answer appeared";
        Put("SignExternal\r\n" + QByteArray(KeyPassword) + "\r\n" + bytes + "\r\n");
        const auto answer = WaitForAnswer();
        ASSERT_TRUE(answer) << "no answer in time";
        ASSERT_EQ(answer->first, FolderExchange::ResultFileName) << answer->second.toStdString();
        signatures.push_back(answer->second);
        ASSERT_TRUE(QFile::remove(File(answer->first)));
    }

    // A few ticks more: nothing answers late, and no claimed request is left behind.
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(QDir(exchange).entryList(QDir::Files | QDir::Hidden), QStringList {});

    for (QProcess& program : programs) {
        ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
        EXPECT_TRUE(program.waitForFinished(20000));
    }
    int signedBy[2] = { 0, 0 };
    for (int p = 0; p < 2; ++p) {
        const QString journal = Journal(p);
        signedBy[p] = static_cast<int>(journal.count(QStringLiteral("Команда SignExternal оброблена.")));
        EXPECT_EQ(journal.count(QStringLiteral("Обробка команди SignExternal...")), signedBy[p]);
        EXPECT_FALSE(journal.contains(QStringLiteral("Ошибка удаления файла"))) << journal.toStdString();
        EXPECT_FALSE(journal.contains(QStringLiteral("не вдалося забрати"))) << journal.toStdString();
    }
    EXPECT_EQ(signedBy[0] + signedBy[1], Requests)
        << "signed by the two: " << signedBy[0] << " and " << signedBy[1];
    std::printf("Requests signed by the first program: %d, by the second: %d\n", signedBy[0], signedBy[1]);

    for (int i = 0; i < Requests; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(VerifiesWithOpenSsl(
            i, signatures[static_cast<std::size_t>(i)], data[static_cast<std::size_t>(i)]));
    }
    // An answer to another request does not pass for this one.
    EXPECT_FALSE(VerifiesWithOpenSsl(0, signatures[1], data[0]));
}

} // namespace
