#pragma once

#include <QObject>

#include <functional>

class QSocketNotifier;

// SIGTERM and SIGINT (Ctrl+C in a terminal, `systemctl stop`, the end of a session) stop the
// program the way closing its window does: OnStop runs on the GUI thread, in the event loop. The
// handler itself only writes a byte to a pipe and puts the default action back, so that a second
// signal ends the process at once, even while the first is still being handled.
//
// One instance at a time; it puts the previous handlers back when it goes.
class StopSignals final : public QObject {
public:
    explicit StopSignals(std::function<void(int Signal)> OnStop, QObject* Parent = nullptr);
    ~StopSignals() override;
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Whether the handlers are in place (the pipe could be made).
    bool Installed() const { return notifier != nullptr; }

private:
    void Arrived();

    std::function<void(int)> onStop;
    QSocketNotifier* notifier = nullptr;
};
