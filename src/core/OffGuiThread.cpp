/*
 * Moves work from the GUI thread to a worker and pumps events until it ends, so other handlers can
 * run before the call returns.
 */
#include "core/OffGuiThread.h"

#include "core/GuiThread.h"

#include <QAbstractEventDispatcher>
#include <QCoreApplication>

#include <atomic>
#include <system_error>
#include <thread>

bool RunOffGuiThread(const std::function<void()>& Work, std::string* Failure)
{
    if (QCoreApplication::instance() == nullptr || !OnGuiThread()) {
        Work();
        return true;
    }
    // As the company server's posts wait: the worker wakes the GUI thread's event loop when done.
    QAbstractEventDispatcher* const loop = QAbstractEventDispatcher::instance();
    std::atomic<bool> finished = false;
    std::thread worker;
    try {
        worker = std::thread([&Work, &finished, loop] {
            Work();
            // Set before the wake-up, so the woken loop finds it true and stops waiting for
            // events.
            finished = true;
            if (loop != nullptr)
                loop->wakeUp();
        });
    } catch (const std::system_error& e) {
        if (Failure != nullptr)
            *Failure = e.what();
        return false;
    }
    while (!finished)
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    // Work and finished are captured by reference, so the worker must end before they go.
    worker.join();
    return true;
}
