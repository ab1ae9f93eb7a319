// The guard against password guessing on its own, with threads standing in for a channel's
// connections: the known password never waits, the others take turns, and no wait passes the cap.
#include "core/PasswordGuard.h"
#include "core/JournalSink.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = PasswordGuard::Clock;

class RecordingJournal final : public JournalSink {
public:
    void WriteJournal(const QString& Message) override
    {
        std::lock_guard lock(mutex);
        lines << Message;
    }
    void AppendBare(const QString& Text) override { WriteJournal(Text); }
    QStringList Lines() const
    {
        std::lock_guard lock(mutex);
        return lines;
    }

private:
    mutable std::mutex mutex;
    QStringList lines;
};

class PasswordGuardTest : public ::testing::Test {
public:
    PasswordGuardTest()
    {
        timing.FreeFailures = 0;
        timing.FirstDelay = 100ms;
        timing.MaxDelay = 300ms;
        guard.SetTiming(timing);
    }

    RecordingJournal journal;
    PasswordGuard guard { journal, QStringLiteral("від перевірки"), 32 };
    PasswordGuard::Timing timing;
};

TEST_F(PasswordGuardTest, OnlyThePasswordThatOpenedTheKeyIsKnown)
{
    const QString password = QStringLiteral("Таємниця-42");
    EXPECT_FALSE(guard.Known(password));
    EXPECT_FALSE(guard.Known(QString()));
    guard.Opened(password);
    EXPECT_TRUE(guard.Known(password));
    for (const QString& other : { QStringLiteral("таємниця-42"), QStringLiteral("Таємниця-4"),
             QStringLiteral("Таємниця-42 "), QString() })
        EXPECT_FALSE(guard.Known(other)) << other.toStdString();

    // A wrong answer to another password changes nothing; to the known one, it is known no longer.
    guard.Wrong(Clock::now(), QStringLiteral("інший"));
    EXPECT_TRUE(guard.Known(password));
    guard.Wrong(Clock::now(), password);
    EXPECT_FALSE(guard.Known(password));
}

// Guessers side by side, as parallel connections: one password is tried at a time, each wrong answer
// is held back, and no request waits past the cap, for its turn and its answer together; those that
// cannot have their turn in time are refused and counted in the summary.
TEST_F(PasswordGuardTest, GuessersTakeTurnsAndNoWaitPassesTheCap)
{
    constexpr int Guessers = 8;
    constexpr int Rounds = 3;
    struct Outcome {
        bool tried = false;
        Clock::duration waited {};
    };
    std::mutex outcomesMutex;
    std::vector<Outcome> outcomes;
    std::vector<Clock::time_point> tries;
    std::atomic<int> inside = 0;
    std::atomic<bool> overlapped = false;
    std::vector<std::thread> threads;
    for (int g = 0; g < Guessers; ++g) {
        threads.emplace_back([&] {
            for (int round = 0; round < Rounds; ++round) {
                const auto arrived = Clock::now();
                Outcome outcome;
                std::chrono::milliseconds hold { 0 };
                {
                    const PasswordGuard::Turn turn = guard.WaitTurn(arrived);
                    if (turn.Taken()) {
                        if (++inside > 1)
                            overlapped = true;
                        {
                            std::lock_guard lock(outcomesMutex);
                            tries.push_back(Clock::now());
                        }
                        std::this_thread::sleep_for(2ms); // the key read
                        --inside;
                        hold = guard.Wrong(arrived);
                        outcome.tried = true;
                    } else {
                        EXPECT_EQ(turn.Result(), PasswordGuard::TurnResult::Refused);
                    }
                }
                // The turn is free while the answer is held back, as on the endpoint.
                guard.HoldAnswer(hold);
                outcome.waited = Clock::now() - arrived;
                std::lock_guard lock(outcomesMutex);
                outcomes.push_back(outcome);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();

    EXPECT_FALSE(overlapped) << "two passwords were tried at once";
    int tried = 0;
    int refused = 0;
    // A wide margin for a loaded machine; the fault this guards against waited several caps.
    const auto cap = timing.MaxDelay + 200ms;
    for (const Outcome& outcome : outcomes) {
        EXPECT_LE(outcome.waited, cap);
        if (outcome.tried) {
            ++tried;
            EXPECT_GE(outcome.waited, timing.FirstDelay) << "a wrong answer is held back";
        } else {
            ++refused;
        }
    }
    EXPECT_EQ(tried + refused, Guessers * Rounds);
    EXPECT_GT(refused, 0);
    // Tries follow each other no faster than the delay.
    std::sort(tries.begin(), tries.end());
    for (std::size_t i = 1; i < tries.size(); ++i)
        EXPECT_GE(tries[i] - tries[i - 1], timing.FirstDelay - 5ms) << i;

    guard.Flush();
    const QStringList lines = journal.Lines();
    ASSERT_FALSE(lines.isEmpty());
    const QString summary = lines.last();
    EXPECT_TRUE(summary.startsWith(QString::number(tried) + QStringLiteral(" неправильн")))
        << summary.toStdString();
    EXPECT_TRUE(summary.contains(QStringLiteral("ще ") + QString::number(refused) + QStringLiteral(" запит")))
        << summary.toStdString();
}

TEST_F(PasswordGuardTest, AStopEndsTheWaitsAtOnce)
{
    timing.MaxDelay = 20s;
    timing.FirstDelay = 20s;
    guard.SetTiming(timing);
    guard.Wrong(); // the next turn opens in 20 s
    std::vector<std::thread> waiters;
    std::atomic<int> interrupted = 0;
    for (int i = 0; i < 3; ++i)
        waiters.emplace_back([&] {
            if (guard.WaitTurn(Clock::now()).Result() == PasswordGuard::TurnResult::Interrupted)
                ++interrupted;
        });
    for (int i = 0; i < 500 && guard.Waiting() < 3; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_EQ(guard.Waiting(), 3);
    const auto start = Clock::now();
    guard.Interrupt();
    for (auto& waiter : waiters)
        waiter.join();
    EXPECT_EQ(interrupted, 3);
    EXPECT_LT(Clock::now() - start, 5s);
    EXPECT_EQ(guard.Waiting(), 0);
    EXPECT_EQ(guard.WaitTurn(Clock::now()).Result(), PasswordGuard::TurnResult::Interrupted);
}

TEST(PasswordGuardSummary, CountsWrongPasswordsAndRefusalsInUkrainian)
{
    const QDateTime since(QDate(2026, 12, 18), QTime(10, 0, 0));
    const QString source = QStringLiteral("від локального HTTP-сервера");
    EXPECT_EQ(PasswordGuard::SummaryText(source, 21, since),
        QStringLiteral("21 неправильний пароль від локального HTTP-сервера з 18.12.2026 10:00:00 "
                       "(відповіді на них затримано)"));
    struct Case {
        int refused;
        const char* tail;
    };
    for (const Case& c : { Case { 1, ", ще 1 запит відхилено" }, Case { 3, ", ще 3 запити відхилено" },
             Case { 12, ", ще 12 запитів відхилено" } })
        EXPECT_TRUE(PasswordGuard::SummaryText(source, 5, since, c.refused)
                        .endsWith(QString::fromUtf8(c.tail) + QStringLiteral(", поки тривав підбір пароля")))
            << c.refused;
}

} // namespace
