/*
 * Thins out repeated failure lines, kind by kind. Report writes a kind's first failure and counts
 * the later ones; the count becomes one summary line when a later Report finds the window over, or
 * when Flush runs from the timer or the destructor. The open windows and flushScheduled are shared
 * between threads under one mutex.
 */
#include "http_endpoint/IntakeJournal.h"

#include "core/GuiThread.h"
#include "core/JournalSink.h"

#include <QTimer>

IntakeJournal::IntakeJournal(JournalSink& Log, std::chrono::milliseconds Window)
    : journal(Log)
    , window(Window)
{
}

IntakeJournal::~IntakeJournal()
{
    Flush();
}

QString IntakeJournal::SummaryText(const QString& Kind, int Count)
{
    return Kind + QStringLiteral(" повторюються: ще ") + QString::number(Count)
        + QStringLiteral(", окремо не записано");
}

void IntakeJournal::Report(const QString& Kind, const std::function<void()>& WriteLines)
{
    std::lock_guard lock(mutex);
    const auto now = Clock::now();
    auto open = windows.find(Kind);
    if (open != windows.end() && now - open->second.Opened >= window) {
        Close(open);
        open = windows.end();
    }
    if (open == windows.end()) {
        windows.emplace(Kind, OpenWindow { now, 0 });
        // Runs with the mutex held, so WriteLines must not call Report or Flush: the mutex is not
        // recursive.
        WriteLines();
        return;
    }
    ++open->second.Held;
    ScheduleFlush();
}

void IntakeJournal::Flush()
{
    std::lock_guard lock(mutex);
    flushScheduled = false;
    while (!windows.empty())
        Close(windows.begin());
}

void IntakeJournal::Close(std::map<QString, OpenWindow>::iterator Which)
{
    if (Which->second.Held > 0)
        journal.WriteJournal(SummaryText(Which->first, Which->second.Held));
    windows.erase(Which);
}

void IntakeJournal::ScheduleFlush()
{
    if (flushScheduled)
        return;
    // One timer serves all kinds, since Flush closes every window.
    flushScheduled = true;
    // The timer is started on the GUI thread; both the queued start and the timer are dropped when
    // the context goes with this object.
    RunOnGuiThread(&timerContext, [this] { QTimer::singleShot(window, &timerContext, [this] { Flush(); }); });
}
