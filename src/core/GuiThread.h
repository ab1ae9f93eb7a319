#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <utility>

// Widgets are touched on the GUI thread only. Work that other threads (the local endpoint's
// connections) want done on the window is queued to the GUI thread without waiting for it.
inline bool OnGuiThread()
{
    const QCoreApplication* application = QCoreApplication::instance();
    return application == nullptr || QThread::currentThread() == application->thread();
}

template <typename Work> void RunOnGuiThread(QObject* Context, Work Do)
{
    if (OnGuiThread())
        Do();
    else
        QMetaObject::invokeMethod(Context, std::move(Do), Qt::QueuedConnection);
}
