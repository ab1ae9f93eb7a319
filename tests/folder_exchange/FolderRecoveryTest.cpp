// The real program (build/quillmark) on an exchange folder, through what can happen to it: killed
// while it answers a request, and the folder removed and made again while it runs.
#include "folder_exchange/ProgramsOnFolderFixture.h"

#include <csignal>

namespace {

using namespace std::chrono_literals;

class FolderRecoveryTest : public ProgramsOnFolderFixture {
public:
    QByteArray RequestFor(const QByteArray& Data) const
    {
        return "SignExternal\r\n" + QByteArray(KeyPassword) + "\r\n" + Data + "\r\n";
    }
    void Signal(int Which)
    {
        ::kill(static_cast<pid_t>(programs[0].processId()), Which);
        EXPECT_TRUE(programs[0].waitForFinished(20000));
    }
    QStringList Entries() const { return QDir(exchange).entryList(QDir::Files | QDir::Hidden, QDir::Name); }
};

TEST_F(FolderRecoveryTest, RequestCaughtByAKillIsAnsweredOnceAfterTheRestart)
{
    for (const QString& moment : { QStringLiteral("claim"), QStringLiteral("answer") }) {
        SCOPED_TRACE(moment.toStdString());
        const QString stopped = Path(QStringLiteral("stopped-") + moment);
        QProcessEnvironment stop;
        stop.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(STOP_WHILE_ANSWERING));
        stop.insert(QStringLiteral("QUILLMARK_TEST_STOP_AT"), moment);
        stop.insert(QStringLiteral("QUILLMARK_TEST_STOP_MARK"), stopped);
        // Under the address sanitizer the module comes before its run-time library.
        stop.insert(QStringLiteral("ASAN_OPTIONS"),
            qEnvironmentVariable("ASAN_OPTIONS") + QStringLiteral(":verify_asan_link_order=0"));
        Start(0, stop);
        ASSERT_TRUE(Started(0)) << Journal(0).toStdString();
        const QByteArray data = "Payment caught at the " + moment.toUtf8();
        Put(RequestFor(data));
        ASSERT_TRUE(WaitFor([&] { return QFileInfo::exists(stopped); })) << Journal(0).toStdString();
        Signal(SIGKILL);

        // What the kill left: the claimed request and its answer being made, and no answer.
        const QStringList left = Entries();
        ASSERT_EQ(left.size(), 2) << left.join(u' ').toStdString();
        EXPECT_TRUE(left[0].startsWith(FolderExchange::TakenFilePrefix)
            || left[1].startsWith(FolderExchange::TakenFilePrefix));
        EXPECT_TRUE(left[0].startsWith(FolderExchange::AnswerFilePrefix)
            || left[1].startsWith(FolderExchange::AnswerFilePrefix));

        Start(0);
        const auto answer = WaitForAnswer();
        ASSERT_TRUE(answer) << Journal(0).toStdString();
        ASSERT_EQ(answer->first, FolderExchange::ResultFileName) << answer->second.toStdString();
        EXPECT_TRUE(VerifiesWithOpenSsl(0, answer->second, data));
        // A few ticks more: nothing else is answered, and nothing of the killed program is left.
        std::this_thread::sleep_for(1500ms);
        EXPECT_EQ(Entries(), QStringList { FolderExchange::ResultFileName });
        Signal(SIGTERM);
        const QString journal = Journal(0);
        EXPECT_EQ(journal.count(QStringLiteral("Команда SignExternal оброблена.")), 1)
            << journal.toStdString();
        EXPECT_TRUE(journal.contains(QStringLiteral("його оброблено знову"))) << journal.toStdString();
        ASSERT_TRUE(QFile::remove(File(FolderExchange::ResultFileName)));
    }
}

TEST_F(FolderRecoveryTest, VanishedFolderIsWaitedForAndTheSwitchStaysOn)
{
    Start(0);
    ASSERT_TRUE(Started(0)) << Journal(0).toStdString();
    Put(RequestFor("before"));
    auto answer = WaitForAnswer();
    ASSERT_TRUE(answer && answer->first == FolderExchange::ResultFileName) << Journal(0).toStdString();

    // Removed with everything in it, and made again a few ticks later.
    ASSERT_TRUE(QDir(exchange).removeRecursively());
    std::this_thread::sleep_for(2s);
    ASSERT_TRUE(QDir().mkpath(exchange));
    Put(RequestFor("after"));
    answer = WaitForAnswer();
    ASSERT_TRUE(answer) << Journal(0).toStdString();
    ASSERT_EQ(answer->first, FolderExchange::ResultFileName) << answer->second.toStdString();
    EXPECT_TRUE(VerifiesWithOpenSsl(0, answer->second, "after"));

    Signal(SIGTERM);
    const QString journal = Journal(0);
    EXPECT_EQ(journal.count(QStringLiteral("Немає доступу до каталогу обміну")), 1) << journal.toStdString();
    EXPECT_TRUE(journal.contains(QStringLiteral("Каталог обміну знову доступний"))) << journal.toStdString();
    EXPECT_TRUE(Settings(0).contains("\"File Exchange activated\"=dword:00000001"))
        << Settings(0).toStdString();
}

} // namespace
