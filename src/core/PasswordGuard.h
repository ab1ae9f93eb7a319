#pragma once

#include <QDateTime>
#include <QObject>
#include <QString>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

class JournalSink;

// Slows down password guessing on one channel (the local endpoint, the exchange folder). After a
// few wrong passwords in a row, the answer to each further wrong one is held back, twice as long
// as the one before, up to a limit; right passwords and the other channels are not slowed. Answers
// held back at the same time go out one after another. A row ends after a quiet spell without a
// wrong password.
//
// The journal gets one line a minute at most that sums up the wrong passwords of the row, and the
// journal writes the latest such line again whenever it empties itself for its size limit.
//
// Callable from any thread; it must be made on the GUI thread, whose event loop runs its timers.
class PasswordGuard final {
public:
    using Clock = std::chrono::steady_clock;

    struct Timing {
        int FreeFailures = 3; // wrong passwords in a row answered at once
        std::chrono::milliseconds FirstDelay { 1000 };
        std::chrono::milliseconds MaxDelay { 30000 };
        std::chrono::milliseconds SummaryPeriod { 60000 };
        std::chrono::milliseconds RowEnds { 60000 }; // no wrong password for this long ends a row
    };

    // Source: where the passwords come from, as the summary line says it ("від локального
    // HTTP-сервера"). MaxHeld: how many answers may be held back at a time (see Admit).
    PasswordGuard(JournalSink& Log, QString Source, int MaxHeld);
    ~PasswordGuard();
    PasswordGuard(const PasswordGuard&) = delete;
    PasswordGuard& operator=(const PasswordGuard&) = delete;

    void SetTiming(const Timing& Now);

    // Before a request's password is looked at: false while as many answers as allowed are held
    // back, and the request is to be refused as busy whatever its password, so that a caller
    // cannot try passwords at full speed by opening many requests at once.
    bool Admit() const;
    // A wrong password: how long its answer is to be held back (zero for the first ones of a row).
    // A non-zero hold counts as held until HoldAnswer ends it.
    std::chrono::milliseconds Wrong();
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
    // Ends every hold at once, and holds started later too, until Resume (the channel stops).
    void Interrupt();
    void Resume();
    // Writes the summary of the wrong passwords not yet summed up.
    void Flush();

    // "N неправильних паролів <Source> з <Since>".
    static QString SummaryText(const QString& Source, int Count, const QDateTime& Since);

private:
    // With the lock held.
    void ScheduleSummary();
    void WriteSummary(std::unique_lock<std::mutex>& Lock);

    JournalSink& journal;
    const QString source;
    const int maxHeld;
    QObject timerContext; // lives on the GUI thread; its timers die with it

    mutable std::mutex mutex;
    std::condition_variable holdEnded;
    Timing timing;
    int failuresInRow = 0;
    Clock::time_point lastFailure;
    Clock::time_point lastRelease; // when the latest held answer goes out
    int held = 0;
    bool interrupted = false;
    // The summary: the row's first wrong password, how many there were, how many the last line said.
    QDateTime rowSince;
    int rowCount = 0;
    int summarised = 0;
    bool summaryScheduled = false;
};
