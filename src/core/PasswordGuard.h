#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QObject>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

class JournalSink;

// Slows down password guessing on one channel (the local endpoint, the exchange folder), without
// ever holding the key's owner behind a guesser.
//
// Right and wrong are told apart before anyone waits: the guard keeps a keyed hash (with a key made
// at random for this run) of the password that last opened the key, never the password itself, and
// a request with that password goes on at once. Every other password takes its turn: one at a time
// they reach the key, and after a few wrong passwords in a row each further wrong one holds back
// its own answer and the next turn, twice as long as the one before, up to a limit. That limit
// also caps every wait, a wait for the turn included: a request that cannot have its turn in time
// is refused at once, and so is one that finds too many others waiting. A row ends after a quiet
// spell without a wrong password.
//
// The journal gets one line a minute at most that sums up the wrong passwords of the row and the
// requests refused meanwhile, and the journal writes the latest such line again whenever it empties
// itself for its size limit.
//
// Callable from any thread; it must be made on the GUI thread, whose event loop runs its timers.
class PasswordGuard final {
public:
    using Clock = std::chrono::steady_clock;

    struct Timing {
        int FreeFailures = 3; // wrong passwords in a row answered at once
        std::chrono::milliseconds FirstDelay { 1000 };
        // The longest delay, and the longest any request waits in the guard.
        std::chrono::milliseconds MaxDelay { 30000 };
        std::chrono::milliseconds SummaryPeriod { 60000 };
        std::chrono::milliseconds RowEnds { 60000 }; // no wrong password for this long ends a row
    };

    // Source: where the passwords come from, as the summary line says it ("від локального
    // HTTP-сервера"). MaxWaiting: how many requests may wait for the turn at a time.
    PasswordGuard(JournalSink& Log, QString Source, int MaxWaiting);
    ~PasswordGuard();
    PasswordGuard(const PasswordGuard&) = delete;
    PasswordGuard& operator=(const PasswordGuard&) = delete;

    void SetTiming(const Timing& Now);
    Timing CurrentTiming() const;

    // Whether Password is the one that last opened the key. Never waits.
    bool Known(const QString& Password) const;
    // The key was opened with Password: from now on a request with it goes on at once.
    void Opened(const QString& Password);

    enum class TurnResult { Taken, Refused, Interrupted };
    // The turn of a password that is not known, held until the object goes.
    class Turn {
    public:
        Turn() = default;
        Turn(Turn&& Other) noexcept;
        Turn& operator=(Turn&& Other) noexcept;
        ~Turn();
        TurnResult Result() const { return result; }
        bool Taken() const { return result == TurnResult::Taken; }

    private:
        friend class PasswordGuard;
        Turn(PasswordGuard* Owner, TurnResult Result)
            : guard(Owner)
            , result(Result)
        {
        }
        void Release();
        PasswordGuard* guard = nullptr;
        TurnResult result = TurnResult::Refused;
    };
    // Waits on the calling thread (never the GUI thread) until the turn is this request's, which is
    // at once unless another password is being tried or the last wrong one's delay is still running.
    // Refused at once when too many wait or the turn cannot come before Arrived plus the longest
    // delay, and at that moment when it has not come; Interrupted when the channel stops.
    Turn WaitTurn(Clock::time_point Arrived);

    // A wrong password that came at Arrived: how long its answer is to be held back (zero for the
    // first ones of a row), never past Arrived plus the longest delay. The next turn waits as long.
    // A non-zero hold counts as held until HoldAnswer ends it. Password: when it is the known one,
    // it is known no longer.
    std::chrono::milliseconds Wrong(Clock::time_point Arrived = Clock::now(), const QString& Password = {});
    // Waits on the calling thread (never the GUI thread) until the hold is over, and ends it. False
    // when it was cut short by Interrupt (at once while interrupted).
    bool HoldAnswer(std::chrono::milliseconds Hold);
    // For the GUI thread: a wrong password whose answer is written by Answer. True when the answer
    // is held back: Answer then runs on the GUI thread when the hold is over (the thread goes on
    // meanwhile). False when it is not held back: the caller answers now, and Answer is not kept.
    bool HoldWrongAnswer(std::function<void()> Answer);
    // Whether an answer is being held back, and how many are.
    bool Holding() const;
    int Held() const;
    // How many requests wait for the turn now.
    int Waiting() const;
    // Ends every hold and every wait for the turn at once, and those started later too, until
    // Resume (the channel stops).
    void Interrupt();
    void Resume();
    // Writes the summary of the wrong passwords and refusals not yet summed up.
    void Flush();

    // "N неправильних паролів <Source> з <Since>", and how many requests were refused meanwhile.
    static QString SummaryText(const QString& Source, int Count, const QDateTime& Since, int Refused = 0);

private:
    // With the lock held.
    // A wrong password or a refusal at Now: a quiet spell since the last one ends the row, summed up.
    void FollowRow(Clock::time_point Now, std::unique_lock<std::mutex>& Lock);
    void Refuse(Clock::time_point Now, std::unique_lock<std::mutex>& Lock);
    void ScheduleSummary();
    void WriteSummary(std::unique_lock<std::mutex>& Lock);
    void ReleaseTurn();
    QByteArray KeyedHash(const QString& Password) const;

    JournalSink& journal;
    const QString source;
    const int maxWaiting;
    const QByteArray hashKey; // random, for this run only
    QObject timerContext; // lives on the GUI thread; its timers die with it

    mutable std::mutex mutex;
    std::condition_variable changed; // a turn freed, a delay set, a stop
    Timing timing;
    QByteArray knownHash;
    int failuresInRow = 0;
    Clock::time_point lastActivity; // the row's latest wrong password or refusal
    // The turn: whether a request has it, when the next one may take it, who waits in order.
    bool turnTaken = false;
    Clock::time_point turnOpens;
    std::deque<std::uint64_t> waiting;
    std::uint64_t nextWaiter = 0;
    int held = 0;
    bool interrupted = false;
    // The summary: the row's first wrong password or refusal, how many there were, how many the
    // last line said.
    QDateTime rowSince;
    int rowCount = 0;
    int rowRefused = 0;
    int summarised = 0;
    int summarisedRefused = 0;
    bool summaryScheduled = false;
};
