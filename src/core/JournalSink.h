#pragma once

#include <QDateTime>
#include <QString>

// Where the subsystems write their journal lines. The window's journal is one; tests record the
// lines instead. Every call may come from any thread.
class JournalSink {
public:
    virtual ~JournalSink() = default;

    // Appends "date time : message"; a message with line breaks gives several lines.
    virtual void WriteJournal(const QString& Message) = 0;
    // Appends lines as they are, without time stamp.
    virtual void AppendBare(const QString& Text) = 0;

    // While one lives on a thread, the lines that thread writes may be held back and appended
    // together when the burst ends (the window's journal does so).
    class Burst {
    public:
        explicit Burst(JournalSink& Log);
        ~Burst();
        Burst(const Burst&) = delete;
        Burst& operator=(const Burst&) = delete;

    private:
        JournalSink& journal;
    };

    // Outside text (a command word from a request) for an ordinary journal line: control characters
    // and line separators become '?', so a request cannot forge lines of its own.
    static QString Safe(const QString& Text);
    // "dd.MM.yyyy HH:mm:ss", the journal's time stamp.
    static QString FormatTimeStamp(const QDateTime& Time);

protected:
    virtual void BurstBegins() { }
    virtual void BurstEnds() { }
};
