#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <mutex>
#include <utility>
#include <vector>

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

    // A message that must not be wiped unseen: a journal that empties itself for its size limit
    // writes it again, time-stamped, right after. One message per owner, the latest; an empty
    // message forgets the owner's.
    void KeepAfterTrim(const void* Owner, const QString& Message);

protected:
    virtual void BurstBegins() { }
    virtual void BurstEnds() { }
    // The messages to write again after emptying, in the order their owners first kept one.
    QStringList KeptAfterTrim() const;

private:
    mutable std::mutex keptMutex;
    std::vector<std::pair<const void*, QString>> kept;
};
