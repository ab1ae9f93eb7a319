#include "app/shell/Journal.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPlainTextEdit>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <cstdio>

Journal::Journal(QPlainTextEdit* JournalMemo, Clock Now)
    : QObject(JournalMemo)
    , memo(JournalMemo)
    // The time is taken in UTC and shown in local time when the line is laid out on the GUI
    // thread: the local time asks the C library, which looks at /etc/localtime again for every
    // stamp, and a connection's thread should not pay for that while its caller waits.
    , now(Now ? std::move(Now) : Clock([] { return QDateTime::currentDateTimeUtc(); }))
{
    setObjectName(QStringLiteral("Journal"));
    drainTimer.setSingleShot(true);
    drainTimer.setInterval(DrainDelay);
    connect(&drainTimer, &QTimer::timeout, this, &Journal::Drain);
}

void Journal::WriteJournal(const QString& Message)
{
    Enqueue(Message, true);
}

void Journal::AppendBare(const QString& Text)
{
    Enqueue(Text, false);
}

namespace {
// How many bursts the current thread is in.
thread_local int burstDepth = 0;
} // namespace

void Journal::BurstBegins()
{
    ++burstDepth;
}

void Journal::BurstEnds()
{
    if (--burstDepth != 0)
        return;
    if (QThread::currentThread() == thread())
        Drain();
    else
        ScheduleBurstDrain();
}

void Journal::Enqueue(const QString& Text, bool Stamped)
{
    const bool guiThread = QThread::currentThread() == thread();
    bool scheduleDrain = false;
    {
        // The time is taken in the queue's order, so stamps never run backwards between lines.
        std::lock_guard lock(pendingMutex);
        pending.push_back({ Text, Stamped ? now() : QDateTime(), Stamped });
        // Another thread's line outside a burst is appended at the event loop's next turn. A line
        // that a burst on the GUI thread holds is appended when the burst ends, or at the loop's
        // next turn if that comes first (a dialog opened during the burst).
        const bool held = burstDepth > 0;
        if ((guiThread ? held : !held) && !drainQueued) {
            drainQueued = true;
            scheduleDrain = true;
        }
    }
    if (guiThread && burstDepth == 0)
        Drain();
    else if (scheduleDrain)
        QMetaObject::invokeMethod(this, &Journal::Drain, Qt::QueuedConnection);
}

void Journal::ScheduleBurstDrain()
{
    {
        std::lock_guard lock(pendingMutex);
        if (pending.empty() || burstDrainQueued)
            return;
        burstDrainQueued = true;
    }
    QMetaObject::invokeMethod(&drainTimer, qOverload<>(&QTimer::start), Qt::QueuedConnection);
}

namespace {
// The lines of a text, split at CR LF, CR or LF.
void AddLines(QStringList& Lines, const QString& Text)
{
    qsizetype start = 0;
    for (qsizetype i = 0; i < Text.size(); ++i) {
        const QChar c = Text.at(i);
        if (c != QLatin1Char('\r') && c != QLatin1Char('\n'))
            continue;
        Lines += Text.mid(start, i - start);
        if (c == QLatin1Char('\r') && i + 1 < Text.size() && Text.at(i + 1) == QLatin1Char('\n'))
            ++i;
        start = i + 1;
    }
    Lines += Text.mid(start);
}
} // namespace

void Journal::Drain()
{
    std::deque<Entry> batch;
    {
        std::lock_guard lock(pendingMutex);
        batch.swap(pending);
        drainQueued = false;
        burstDrainQueued = false;
    }
    // Local time from the C library looks at /etc/localtime again for every stamp, under a lock
    // that other threads' calendar calls wait on: when the batch's first and last stamps are at the
    // same offset from UTC (no change to or from summer time between them), every stamp of the
    // batch takes that offset by arithmetic.
    const auto stamped = [](const Entry& Item) { return Item.Stamped; };
    const auto first = std::find_if(batch.cbegin(), batch.cend(), stamped);
    const auto last = std::find_if(batch.crbegin(), batch.crend(), stamped);
    const int offset = first != batch.cend() ? first->Time.toLocalTime().offsetFromUtc() : 0;
    const bool oneOffset = first != batch.cend() && last->Time.toLocalTime().offsetFromUtc() == offset;
    QStringList lines;
    for (const Entry& item : batch) {
        QString text = item.Text;
        if (item.Stamped) {
            const QDateTime local = oneOffset ? item.Time.toOffsetFromUtc(offset) : item.Time.toLocalTime();
            if (lineCount + lines.size() > MaxLinesBeforeEmptying) {
                AppendLines(lines);
                lines.clear();
                PopupMenu_ClearJournalClick();
                // What must not be wiped unseen opens the emptied journal.
                for (const QString& message : KeptAfterTrim())
                    AddLines(lines, FormatTimeStamp(local) + QStringLiteral(" : ") + message);
            }
            text = FormatTimeStamp(local) + QStringLiteral(" : ") + text;
        }
        AddLines(lines, text);
    }
    AppendLines(lines);
}

void Journal::AppendLines(const QStringList& Lines)
{
    if (Lines.isEmpty())
        return;
    // Follow the newest line unless the user has scrolled back to read.
    QScrollBar* scroll = memo->verticalScrollBar();
    const bool following = scroll->value() == scroll->maximum();
    // One edit for all the lines: the control lays its text out once, not once a line (lines come
    // in bursts from the endpoint's requests).
    QTextCursor cursor(memo->document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    for (const QString& line : Lines) {
        if (lineCount > 0)
            cursor.insertBlock();
        cursor.insertText(line);
        ++lineCount;
        if (echo) {
            const QByteArray utf8 = line.toUtf8();
            std::fwrite(utf8.constData(), 1, static_cast<std::size_t>(utf8.size()), stdout);
            std::fputc('\n', stdout);
        }
    }
    cursor.endEditBlock();
    if (echo)
        std::fflush(stdout);
    if (following)
        scroll->setValue(scroll->maximum());
}

void Journal::CopyToClipboardClick()
{
    QString selected = memo->textCursor().selection().toPlainText();
    if (selected.size() > CopyLimit) {
        qsizetype cut = CopyLimit;
        // Never split a character that takes two UTF-16 units.
        if (selected.at(cut - 1).isHighSurrogate())
            --cut;
        selected.truncate(cut);
    }
    QGuiApplication::clipboard()->setText(selected);
}

void Journal::PopupMenu_ClearJournalClick()
{
    memo->clear();
    lineCount = 0;
}
