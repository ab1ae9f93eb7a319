#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>

class JournalSink;

// Journal lines of intake failures (stalled, broken or refused connections, refused requests),
// which a flood of connections can repeat many times a second: the journal's 1000-line rule would
// keep emptying it. For each kind of failure, the first one's lines go out at once and open a
// window; further ones in that window are only counted, and when it ends one line says how many
// there were. Callable from any thread.
class IntakeJournal final {
public:
    using Clock = std::chrono::steady_clock;

    IntakeJournal(JournalSink& Log, std::chrono::milliseconds Window);
    ~IntakeJournal();
    IntakeJournal(const IntakeJournal&) = delete;
    IntakeJournal& operator=(const IntakeJournal&) = delete;

    // Kind names the kind of failure in the summary line ("збої з'єднань"). WriteLines writes the
    // failure's own lines when they are to go out now.
    void Report(const QString& Kind, const std::function<void()>& WriteLines);
    // Writes the summary of every window that held failures back, and closes the windows (at each
    // window's end on the GUI thread, and when the endpoint stops).
    void Flush();

    // The summary line of Count failures of a kind that were not written one by one.
    static QString SummaryText(const QString& Kind, int Count);

private:
    struct OpenWindow {
        Clock::time_point Opened;
        int Held = 0;
    };
    // With the lock held: writes the summary of a window and removes it.
    void Close(std::map<QString, OpenWindow>::iterator Which);
    void ScheduleFlush();

    JournalSink& journal;
    const std::chrono::milliseconds window;
    QObject timerContext; // lives on the GUI thread; its timers die with it
    std::mutex mutex;
    std::map<QString, OpenWindow> windows;
    bool flushScheduled = false;
};
