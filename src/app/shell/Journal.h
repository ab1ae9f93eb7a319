#pragma once

#include "core/JournalSink.h"

#include <QDateTime>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

class QPlainTextEdit;

// The journal: lines in the window's journal control. It lives only in the window.
//
// Every call may come from any thread. Lines are queued in the order of the calls, each with the
// time of its call, and appended on the GUI thread; a call made on the GUI thread appends at once
// (after any lines queued before it) unless a burst holds it.
class Journal final : public QObject, public JournalSink {
    Q_OBJECT
public:
    using Clock = std::function<QDateTime()>;

    static constexpr int MaxLinesBeforeEmptying = 1000;
    static constexpr int CopyLimit = 50000;
    static constexpr std::chrono::milliseconds DrainDelay { 25 };

    explicit Journal(QPlainTextEdit* JournalMemo, Clock Now = {});

    // A burst (JournalSink::Burst) on a thread other than the GUI thread holds that thread's lines
    // back; they are appended together DrainDelay after the burst ends, with the lines of other
    // bursts that end meanwhile. A busy endpoint, whose requests each write several lines, then
    // costs the window one layout and one repaint per batch instead of several per request.
    // A burst on the GUI thread (the start sequence) holds its lines until it ends, when they are
    // appended in one edit, or until the event loop turns, if a dialog opens first.

    // Appends "date time : message". The journal is emptied first when it holds more than 1000
    // lines. A message with line breaks gives several lines.
    void WriteJournal(const QString& Message) override;
    // Appends lines as they are, without time stamp and without the size limit.
    void AppendBare(const QString& Text) override;

    // Context menu: the selection (its first 50000 characters) to the clipboard, and emptying.
    void CopyToClipboardClick();
    void PopupMenu_ClearJournalClick();

    // Lines now in the journal (GUI thread).
    int LineCount() const { return lineCount; }

    // Also print every line to standard output (for a window that nobody can see).
    void SetEchoToStdout(bool On) { echo = On; }

protected:
    void BurstBegins() override;
    void BurstEnds() override;

private:
    struct Entry {
        QString Text;
        QDateTime Time;
        bool Stamped;
    };

    void Enqueue(const QString& Text, bool Stamped);
    void ScheduleBurstDrain();
    void Drain();
    void AppendLines(const QStringList& Lines);

    QPlainTextEdit* memo;
    Clock now;
    bool echo = false;
    int lineCount = 0;

    std::mutex pendingMutex;
    std::deque<Entry> pending;
    bool drainQueued = false;
    bool burstDrainQueued = false;
    QTimer drainTimer; // on the GUI thread, for the lines of bursts
};
