#include "app/StopSignals.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

// The pipe from the handler to the event loop. Only the handler writes, only the loop reads.
int signalPipe[2] = { -1, -1 };
struct sigaction previousTerm { };
struct sigaction previousInt { };

void SetDefaultAction(int Signal)
{
    struct sigaction action { };
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(Signal, &action, nullptr);
}

// Only async-signal-safe calls: sigaction, write, and errno kept as it was.
extern "C" void OnStopSignal(int Signal)
{
    const int savedErrno = errno;
    SetDefaultAction(SIGTERM);
    SetDefaultAction(SIGINT);
    const unsigned char byte = static_cast<unsigned char>(Signal);
    [[maybe_unused]] const ssize_t written = ::write(signalPipe[1], &byte, 1);
    errno = savedErrno;
}

} // namespace

StopSignals::StopSignals(std::function<void(int Signal)> OnStop, QObject* Parent)
    : QObject(Parent)
    , onStop(std::move(OnStop))
{
    if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        signalPipe[0] = signalPipe[1] = -1;
        return;
    }
    notifier = new QSocketNotifier(signalPipe[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &StopSignals::Arrived);

    struct sigaction action { };
    action.sa_handler = OnStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, &previousTerm);
    sigaction(SIGINT, &action, &previousInt);
}

StopSignals::~StopSignals()
{
    if (!notifier)
        return;
    sigaction(SIGTERM, &previousTerm, nullptr);
    sigaction(SIGINT, &previousInt, nullptr);
    delete notifier;
    ::close(signalPipe[0]);
    ::close(signalPipe[1]);
    signalPipe[0] = signalPipe[1] = -1;
}

void StopSignals::Arrived()
{
    unsigned char byte = 0;
    int signal = 0;
    while (::read(signalPipe[0], &byte, 1) == 1)
        signal = signal == 0 ? byte : signal;
    // The first stop counts; the handler has already made any further one end the process.
    notifier->setEnabled(false);
    if (signal != 0 && onStop)
        onStop(signal);
}
