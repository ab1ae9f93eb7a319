#pragma once

#include "platform/FileDescriptor.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <chrono>
#include <functional>
#include <memory>

class QSocketNotifier;

// One program per settings folder (per user, unless a test gives each program a folder of its
// own). The first program holds a lock on a file in the folder for as long as it runs and listens on
// a local socket beside it (mode 0600, in the user's 0700 folder, peers of other users refused).
// A later start finds the lock taken, hands its command line over through the socket and gets one
// line back to print: it starts no window, no poll, no folder watch and no listener of its own.
// The kernel drops the lock when the program ends, however it ends, so a crash leaves no stale lock.
class SingleInstance final : public QObject {
public:
    enum class Role {
        First, // the lock is ours: this is the program
        Second, // another program holds the lock
        Unchecked, // the lock file could not be made; the program runs without the check
    };

    // What a start asked of the running program, answered by it.
    struct Answer {
        QString Line; // for the starting program's terminal
        QString Journal; // for the running program's journal; empty: none
        bool Granted = true; // false: the running program cannot do what was asked
    };

    // The lock file and the socket of the settings folder Folder. The socket lies in the folder;
    // when that path is too long for a socket, under $XDG_RUNTIME_DIR with a name made from the
    // folder's path.
    explicit SingleInstance(const QString& Folder);
    ~SingleInstance() override;
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Takes the lock without waiting. As the first program it also starts listening (the kernel
    // queues later starts until Listen takes them); Error says why the check could not be made.
    Role Acquire();
    const QString& Error() const { return error; }

    // The first program: answers each later start from the event loop. OnStart gets the start's
    // command-line words.
    void Listen(std::function<Answer(const QStringList& Words)> OnStart);

    // A later start: hands Words to the running program and returns its line for the terminal;
    // Answered is false (and the line says so) when it did not answer within Wait.
    QString HandOver(const QStringList& Words, bool& Granted, bool& Answered,
        std::chrono::milliseconds Wait = std::chrono::seconds(5)) const;

    // The running program's answer to a start with Asked, while it runs with Running.
    static Answer AnswerStart(const QStringList& Running, const QStringList& Asked);

    // The line a later start prints when the running program did not answer.
    static QString NoAnswerLine();

private:
    struct Connection;

    void Accept();
    void ReadFrom(Connection* Peer);
    void Drop(Connection* Peer);

    QString lockPath;
    QString socketPath;
    QString error;
    FileDescriptor lock;
    FileDescriptor listener;
    QSocketNotifier* notifier = nullptr;
    std::function<Answer(const QStringList&)> onStart;
    std::vector<std::unique_ptr<Connection>> connections;
};
