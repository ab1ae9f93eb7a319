// Two real programs (build/quillmark), each with settings of its own, on one exchange folder: a
// caller sends requests one after another, deleting each answer before the next request, as the
// callers of the folder do. Every request must be signed once, by one of the two, and every answer
// must be the signature of its own request (checked with `openssl cms`).
#include "folder_exchange/ProgramsOnFolderFixture.h"

#include <QRandomGenerator>

#include <csignal>
#include <cstdio>

namespace {

using namespace std::chrono_literals;

constexpr int Requests = 100;

using SharedFolderTest = ProgramsOnFolderFixture;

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
