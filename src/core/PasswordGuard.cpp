/*
 * Slows down password guessing by letting one attempt at a time through and holding back the
 * answers to wrong ones for a growing delay. A request takes a Turn from WaitTurn, reports a
 * failed password to Wrong and passes the returned time to HoldAnswer; destroying the Turn lets
 * the next in line go. Failures close together form a row, which sets the delay and is summed up
 * in the journal. One mutex guards this state, and the condition variable wakes waiters when a
 * turn, a delay or an interruption changes it.
 */
#include "core/PasswordGuard.h"

#include "core/GuiThread.h"
#include "core/JournalSink.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRandomGenerator>
#include <QTimer>

#include <algorithm>
#include <array>

namespace {

QByteArray RandomKey()
{
    // Eight 32-bit words give a 32-byte key. Each guard draws its own, so its hashes cannot be
    // compared with another guard's.
    std::array<quint32, 8> words {};
    QRandomGenerator::system()->fillRange(words.data(), words.size());
    return QByteArray(reinterpret_cast<const char*>(words.data()), sizeof words);
}

// The same time whatever the bytes: nothing is learnt from how long a comparison takes.
bool SameBytes(const QByteArray& A, const QByteArray& B)
{
    // Empty input equals nothing, so a guard that knows no password yet matches no hash.
    if (A.isEmpty() || A.size() != B.size())
        return false;
    unsigned char difference = 0;
    for (qsizetype i = 0; i < A.size(); ++i)
        difference |= static_cast<unsigned char>(A[i] ^ B[i]);
    return difference == 0;
}

// Ukrainian numerals: 1, 21, 31 ... One; 2-4, 22-24 ... Few; the rest Many.
QString Counted(int Count, const char* One, const char* Few, const char* Many)
{
    const int lastTwo = Count % 100;
    const int last = Count % 10;
    const char* word = Many;
    // The numbers 11 to 14 are exceptions: 21 takes One and 22 takes Few, but 11, 112 and 0 take
    // Many.
    if (last == 1 && lastTwo != 11)
        word = One;
    else if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14))
        word = Few;
    return QString::number(Count) + QLatin1Char(' ') + QString::fromUtf8(word);
}

} // namespace

PasswordGuard::PasswordGuard(JournalSink& Log, QString Source, int MaxWaiting)
    : journal(Log)
    , source(std::move(Source))
    , maxWaiting(MaxWaiting)
    , hashKey(RandomKey())
{
}

PasswordGuard::~PasswordGuard()
{
    // Waiters are woken first, then the outstanding summary is written. The kept message is
    // forgotten last, since Flush may keep a new one for this owner.
    Interrupt();
    Flush();
    journal.KeepAfterTrim(this, QString());
}

void PasswordGuard::SetTiming(const Timing& Now)
{
    std::lock_guard lock(mutex);
    timing = Now;
}

PasswordGuard::Timing PasswordGuard::CurrentTiming() const
{
    std::lock_guard lock(mutex);
    return timing;
}

QString PasswordGuard::SummaryText(const QString& Source, int Count, const QDateTime& Since, int Refused)
{
    QString text = Counted(Count, "неправильний пароль", "неправильні паролі", "неправильних паролів")
        + QLatin1Char(' ') + Source + QStringLiteral(" з ") + JournalSink::FormatTimeStamp(Since)
        + QStringLiteral(" (відповіді на них затримано)");
    if (Refused > 0)
        text += QStringLiteral(", ще ") + Counted(Refused, "запит", "запити", "запитів")
            + QStringLiteral(" відхилено, поки тривав підбір пароля");
    return text;
}

QByteArray PasswordGuard::KeyedHash(const QString& Password) const
{
    return QMessageAuthenticationCode::hash(Password.toUtf8(), hashKey, QCryptographicHash::Sha256);
}

bool PasswordGuard::Known(const QString& Password) const
{
    if (Password.isEmpty())
        return false;
    const QByteArray hash = KeyedHash(Password);
    std::lock_guard lock(mutex);
    return SameBytes(hash, knownHash);
}

void PasswordGuard::Opened(const QString& Password)
{
    if (Password.isEmpty())
        return;
    QByteArray hash = KeyedHash(Password);
    std::lock_guard lock(mutex);
    knownHash = std::move(hash);
}

PasswordGuard::Turn::Turn(Turn&& Other) noexcept
    : guard(std::exchange(Other.guard, nullptr))
    , result(Other.result)
{
}

PasswordGuard::Turn& PasswordGuard::Turn::operator=(Turn&& Other) noexcept
{
    if (this != &Other) {
        Release();
        guard = std::exchange(Other.guard, nullptr);
        result = Other.result;
    }
    return *this;
}

PasswordGuard::Turn::~Turn()
{
    Release();
}

void PasswordGuard::Turn::Release()
{
    // Refused and interrupted turns have nothing to give back. Clearing guard makes a second
    // Release, or the destructor of a moved-from Turn, do nothing.
    if (guard && result == TurnResult::Taken)
        guard->ReleaseTurn();
    guard = nullptr;
}

void PasswordGuard::ReleaseTurn()
{
    {
        std::lock_guard lock(mutex);
        turnTaken = false;
    }
    changed.notify_all();
}

PasswordGuard::Turn PasswordGuard::WaitTurn(Clock::time_point Arrived)
{
    std::unique_lock lock(mutex);
    if (interrupted)
        return Turn(this, TurnResult::Interrupted);
    // Counted from arrival, not from now, so time already spent before this call shortens the
    // wait.
    const auto deadline = Arrived + timing.MaxDelay;
    // Turns go in order of arrival: with others waiting, this one cannot have it before them.
    if (static_cast<int>(waiting.size()) >= maxWaiting || turnOpens > deadline) {
        Refuse(Clock::now(), lock);
        return Turn(this, TurnResult::Refused);
    }
    const std::uint64_t me = nextWaiter++;
    waiting.push_back(me);
    // The waiter leaves the queue before Refuse, which may drop the lock to write a summary.
    const auto leave = [&](TurnResult Result) {
        waiting.erase(std::find(waiting.begin(), waiting.end(), me));
        if (Result == TurnResult::Refused)
            Refuse(Clock::now(), lock);
        // The next one may now be at the head.
        changed.notify_all();
        return Turn(this, Result);
    };
    for (;;) {
        if (interrupted)
            return leave(TurnResult::Interrupted);
        const auto now = Clock::now();
        const bool first = waiting.front() == me;
        if (first && !turnTaken && now >= turnOpens) {
            // No notification is needed here: the new head cannot go while turnTaken is set, and
            // ReleaseTurn wakes it.
            waiting.pop_front();
            turnTaken = true;
            return Turn(this, TurnResult::Taken);
        }
        // A wrong password of the one before may have put the turn out of reach.
        if (now >= deadline || turnOpens > deadline)
            return leave(TurnResult::Refused);
        // The head, with the turn free, wakes when turnOpens is reached; the rest sleep to their
        // deadline unless changed is notified earlier.
        const auto wake = first && !turnTaken ? std::min(deadline, turnOpens) : deadline;
        changed.wait_until(lock, wake);
    }
}

std::chrono::milliseconds PasswordGuard::Wrong(Clock::time_point Arrived, const QString& Password)
{
    const QByteArray hash = Password.isEmpty() ? QByteArray() : KeyedHash(Password);
    std::unique_lock lock(mutex);
    // A password that used to open but is now wrong is forgotten, so Known stops confirming it. An
    // empty password has an empty hash and leaves knownHash alone.
    if (SameBytes(hash, knownHash))
        knownHash.clear();
    const auto now = Clock::now();
    FollowRow(now, lock);
    ++failuresInRow;
    ++rowCount;
    if (failuresInRow <= timing.FreeFailures)
        return std::chrono::milliseconds(0);

    ScheduleSummary();
    // Doubling from the first delay, up to the longest; the shift stops long before it overflows.
    const int doublings = std::min(failuresInRow - timing.FreeFailures - 1, 30);
    // With three free failures and a first delay of 1 s, failure 4 has 0 doublings and gives 1 s;
    // failure 6 has 2 and gives 4 s, unless MaxDelay is shorter.
    const auto delay = std::min(timing.MaxDelay, timing.FirstDelay * (std::int64_t(1) << doublings));
    if (delay <= std::chrono::milliseconds(0))
        return std::chrono::milliseconds(0);
    // The next password is tried no sooner than this answer goes out.
    turnOpens = std::max(turnOpens, now + delay);
    changed.notify_all();
    // However long the request waited before, its answer goes out within the longest delay.
    const auto hold = std::chrono::ceil<std::chrono::milliseconds>(
        std::min(now + delay, Arrived + timing.MaxDelay) - now);
    // For a request that arrived 7 s ago, a delay of 8 s and a longest delay of 10 s leave a hold
    // of 3 s, while turnOpens still moves to 8 s from now.
    if (hold <= std::chrono::milliseconds(0))
        return std::chrono::milliseconds(0);
    // The caller must pass a non-zero hold on to HoldAnswer, which takes it off this count again;
    // otherwise Holding would stay true.
    ++held;
    return hold;
}

void PasswordGuard::FollowRow(Clock::time_point Now, std::unique_lock<std::mutex>& Lock)
{
    const bool open = rowCount > 0 || rowRefused > 0;
    if (open && Now - lastActivity >= timing.RowEnds) {
        // A new row: what the last one held back is summed up first.
        WriteSummary(Lock);
        failuresInRow = 0;
        rowCount = 0;
        rowRefused = 0;
    }
    if (rowCount == 0 && rowRefused == 0) {
        rowSince = QDateTime::currentDateTime();
        summarised = 0;
        summarisedRefused = 0;
    }
    // Refusals refresh this as well as wrong passwords, so a row ends after RowEnds without
    // either. The next event, not a timer, then starts the new row.
    lastActivity = Now;
}

void PasswordGuard::Refuse(Clock::time_point Now, std::unique_lock<std::mutex>& Lock)
{
    FollowRow(Now, Lock);
    ++rowRefused;
    ScheduleSummary();
}

bool PasswordGuard::HoldAnswer(std::chrono::milliseconds Hold)
{
    if (Hold <= std::chrono::milliseconds(0))
        return true;
    std::unique_lock lock(mutex);
    const bool cut = changed.wait_for(lock, Hold, [&] { return interrupted; });
    --held;
    return !cut;
}

bool PasswordGuard::HoldWrongAnswer(std::function<void()> Answer)
{
    const auto hold = Wrong();
    // False leaves the answer to the caller, with no delay due. Otherwise Answer runs later on the
    // GUI thread, outside the lock, so it may call back into the guard.
    if (hold <= std::chrono::milliseconds(0))
        return false;
    RunOnGuiThread(&timerContext, [this, hold, Answer = std::move(Answer)] {
        QTimer::singleShot(hold, &timerContext, [this, Answer] {
            {
                std::lock_guard lock(mutex);
                --held;
            }
            Answer();
        });
    });
    return true;
}

bool PasswordGuard::Holding() const
{
    std::lock_guard lock(mutex);
    return held > 0;
}

int PasswordGuard::Held() const
{
    std::lock_guard lock(mutex);
    return held;
}

int PasswordGuard::Waiting() const
{
    std::lock_guard lock(mutex);
    return static_cast<int>(waiting.size());
}

void PasswordGuard::Interrupt()
{
    {
        std::lock_guard lock(mutex);
        // Stays set until Resume, so later calls to WaitTurn and HoldAnswer also return without
        // waiting.
        interrupted = true;
    }
    changed.notify_all();
}

void PasswordGuard::Resume()
{
    std::lock_guard lock(mutex);
    interrupted = false;
}

void PasswordGuard::Flush()
{
    std::unique_lock lock(mutex);
    WriteSummary(lock);
}

void PasswordGuard::ScheduleSummary()
{
    if (summaryScheduled)
        return;
    // The callers hold the mutex. On the GUI thread the outer lambda below runs at once, so it
    // must not lock; the timer's callback does that later.
    summaryScheduled = true;
    const auto period = timing.SummaryPeriod;
    // The timer is started on the GUI thread; both the queued start and the timer are dropped when
    // the context goes with this object.
    RunOnGuiThread(&timerContext, [this, period] {
        QTimer::singleShot(period, &timerContext, [this] {
            std::unique_lock lock(mutex);
            summaryScheduled = false;
            WriteSummary(lock);
        });
    });
}

void PasswordGuard::WriteSummary(std::unique_lock<std::mutex>& Lock)
{
    // Only rows past the free failures are summed up: a few mistyped passwords are no guessing.
    if ((rowCount <= timing.FreeFailures && rowRefused == 0)
        || (rowCount == summarised && rowRefused == summarisedRefused))
        return;
    // Marked before unlocking, so another thread arriving during the write does not repeat the
    // same counts.
    summarised = rowCount;
    summarisedRefused = rowRefused;
    const QString text = SummaryText(source, rowCount, rowSince, rowRefused);
    // The journal is called without the mutex, so the row's fields may change meanwhile; the text
    // is built from them beforehand.
    Lock.unlock();
    journal.WriteJournal(text);
    // Written again after the journal empties itself, so that no trim wipes it before it is seen.
    journal.KeepAfterTrim(this, text);
    Lock.lock();
}
