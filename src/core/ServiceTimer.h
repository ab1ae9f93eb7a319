#pragma once

#include <QObject>
#include <QTimer>

// A timer with the behaviour of the window's timer components: it has a logical on/off state
// and an interval, and ticks only while it is on with an interval above 0 (Qt would fire an
// interval of 0 continuously, the window's timers never tick at 0).
class ServiceTimer final : public QObject {
    Q_OBJECT
public:
    ServiceTimer(const QString& Name, int IntervalMs, QObject* Parent = nullptr);

    bool Enabled() const { return enabled; }
    void SetEnabled(bool On);
    int Interval() const { return interval; }
    void SetInterval(int Ms);

signals:
    void Tick();

private:
    void Apply();

    QTimer timer;
    bool enabled = false;
    int interval;
};
