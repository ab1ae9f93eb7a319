#include "core/PasswordGuard.h"

#include "core/GuiThread.h"
#include "core/JournalSink.h"

#include <QTimer>

#include <algorithm>

PasswordGuard::PasswordGuard(JournalSink& Log, QString Source, int MaxHeld)
    : journal(Log)
    , source(std::move(Source))
    , maxHeld(MaxHeld)
{
}

PasswordGuard::~PasswordGuard()
{
    Interrupt();
    Flush();
    journal.KeepAfterTrim(this, QString());
}

void PasswordGuard::SetTiming(const Timing& Now)
{
    std::lock_guard lock(mutex);
    timing = Now;
}

QString PasswordGuard::SummaryText(const QString& Source, int Count, const QDateTime& Since)
{
    // Ukrainian numerals: 1, 21, 31 ... "пароль"; 2-4, 22-24 ... "паролі"; the rest "паролів".
    const int lastTwo = Count % 100;
    const int last = Count % 10;
    QString words = QStringLiteral(" неправильних паролів ");
    if (last == 1 && lastTwo != 11)
        words = QStringLiteral(" неправильний пароль ");
    else if (last >= 2 && last <= 4 && (lastTwo < 12 || lastTwo > 14))
        words = QStringLiteral(" неправильні паролі ");
    return QString::number(Count) + words + Source + QStringLiteral(" з ")
        + JournalSink::FormatTimeStamp(Since) + QStringLiteral(" (відповіді на них затримано)");
}

bool PasswordGuard::Admit() const
{
    std::lock_guard lock(mutex);
    return held < maxHeld;
}

std::chrono::milliseconds PasswordGuard::Wrong()
{
    std::unique_lock lock(mutex);
    const auto now = Clock::now();
    if (failuresInRow > 0 && now - lastFailure >= timing.RowEnds) {
        // A new row: what the last one held back is summed up first.
        WriteSummary(lock);
        failuresInRow = 0;
    }
    if (failuresInRow == 0) {
        rowSince = QDateTime::currentDateTime();
        rowCount = 0;
        summarised = 0;
    }
    ++failuresInRow;
    ++rowCount;
    lastFailure = now;
    if (failuresInRow <= timing.FreeFailures)
        return std::chrono::milliseconds(0);

    ScheduleSummary();
    // Doubling from the first delay, up to the longest; the shift stops long before it overflows.
    const int doublings = std::min(failuresInRow - timing.FreeFailures - 1, 30);
    const auto delay = std::min(timing.MaxDelay, timing.FirstDelay * (std::int64_t(1) << doublings));
    if (delay <= std::chrono::milliseconds(0))
        return std::chrono::milliseconds(0);
    lastRelease = std::max(now, lastRelease) + delay;
    ++held;
    return std::chrono::ceil<std::chrono::milliseconds>(lastRelease - now);
}

bool PasswordGuard::HoldAnswer(std::chrono::milliseconds Hold)
{
    if (Hold <= std::chrono::milliseconds(0))
        return true;
    std::unique_lock lock(mutex);
    const bool cut = holdEnded.wait_for(lock, Hold, [&] { return interrupted; });
    --held;
    return !cut;
}

bool PasswordGuard::HoldWrongAnswer(std::function<void()> Answer)
{
    const auto hold = Wrong();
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

void PasswordGuard::Interrupt()
{
    {
        std::lock_guard lock(mutex);
        interrupted = true;
    }
    holdEnded.notify_all();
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
    if (rowCount <= timing.FreeFailures || rowCount == summarised)
        return;
    summarised = rowCount;
    const QString text = SummaryText(source, rowCount, rowSince);
    Lock.unlock();
    journal.WriteJournal(text);
    // Written again after the journal empties itself, so that no trim wipes it before it is seen.
    journal.KeepAfterTrim(this, text);
    Lock.lock();
}
