/*
 * Checks that SIGTERM and SIGINT end a program in an orderly way, first on a StopSignals object
 * inside the test process, then on the whole program run as a child. The first two tests raise the
 * signal themselves and tell its delivery from its handling, which belongs to the event loop. The
 * other two start the program through the fixture, signal it with kill, and judge it by its exit
 * status, its output and what the fixture's server recorded.
 */
#include "app/StopSignals.h"
#include "support/RunningProgramFixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTest>

#include <csignal>
#include <cstdio>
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
            // raise returns after the signal handler has run, so an empty list right here shows
            // that the callback was left for the event loop, which qWaitFor then turns for up to 5
            // s.
            std::raise(signal);
            EXPECT_TRUE(stops.empty()) << "handled inside the signal handler";
            EXPECT_TRUE(QTest::qWaitFor([&stops] { return !stops.empty(); }, 5000));
        }
        // Compared once the handler is gone: one raise must give exactly one call, with the number
        // that was raised.
        EXPECT_EQ(stops, std::vector<int>({ signal }));
    }
}

TEST(StopSignalsTest, ASecondSignalEndsTheProcessAtOnce)
{
    // The threadsafe style runs the test binary anew for the child, so it does not depend on
    // threads lost in a plain fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const int signal : { SIGTERM, SIGINT }) {
        // Death by the signal itself is required: getting as far as _Exit(0) would be a normal
        // exit and fail the expectation.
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

using ProgramStopTest = RunningProgramFixture;

TEST_F(ProgramStopTest, SigtermClosesTheProgramAsClosingItsWindowDoes)
{
    for (const int signal : { SIGTERM, SIGINT }) {
        SCOPED_TRACE(signal);
        // The server's list goes on growing over both passes, so only an increase during this pass
        // counts.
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

// A company server that drips its reply to the signature post, one byte a second, and its
// response time-out six minutes away: the first SIGTERM still ends the program within a second.
TEST_F(ProgramStopTest, SigtermEndsTheProgramWhileAPostWaits)
{
    StartProgram();
    const std::string serial = PolledSerial();
    ASSERT_FALSE(serial.empty());
    // Armed at the hand-out, before the program can have signed, so that the slow reply is the one
    // to its post.
    OnServerEvent([this](const companyserver::ServerEvent& Event) {
        if (Event.Kind == companyserver::EventKind::DocumentHandedOut)
            server->DripNext(1, 1s);
    });
    const std::size_t before = server->Requests().size();
    server->Enqueue(serial, "Документ, відповідь на який надходить повільно", "пароль");
    const auto posting = [&] {
        const auto requests = server->Requests();
        for (std::size_t i = before; i < requests.size(); ++i) {
            if (requests[i].Method == "POST")
                return true;
        }
        return false;
    };
    ASSERT_TRUE(QTest::qWaitFor(posting, 20000)) << Output().toStdString();
    QTest::qWait(300); // the reply has begun to drip

    QElapsedTimer clock;
    clock.start();
    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), SIGTERM), 0);
    ASSERT_TRUE(program.waitForFinished(20000));
    const qint64 took = clock.elapsed();
    const QString output = Output();
    EXPECT_LT(took, 1000) << output.toStdString();
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit) << output.toStdString();
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_TRUE(output.contains(QStringLiteral("Отримано сигнал"))) << output.toStdString();
    // This line must be missing: had the program waited for the full reply before ending, the
    // command would have been completed and logged.
    EXPECT_FALSE(output.contains(QStringLiteral("Команда FORSIGNING оброблена.")))
        << "the reply never came whole";
    std::printf("SIGTERM to the end of the program: %lld ms\n", static_cast<long long>(took));
}

} // namespace
