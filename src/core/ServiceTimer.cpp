#include "core/ServiceTimer.h"

ServiceTimer::ServiceTimer(const QString& Name, int IntervalMs, QObject* Parent)
    : QObject(Parent)
    , interval(IntervalMs)
{
    setObjectName(Name);
    connect(&timer, &QTimer::timeout, this, &ServiceTimer::Tick);
}

void ServiceTimer::SetEnabled(bool On)
{
    enabled = On;
    Apply();
}

void ServiceTimer::SetInterval(int Ms)
{
    interval = Ms;
    Apply();
}

void ServiceTimer::Apply()
{
    if (enabled && interval > 0)
        timer.start(interval); // (re)starts the period, as a changed interval does on the window's timers
    else
        timer.stop();
}
