#pragma once

#include <QString>

// The display states: the banner (text and colour), the start/stop button's caption, the window
// caption and the application's title and hint always change together.
enum class DisplayState {
    Initial,
    ReadingKey,
    Running,
    NoConnection,
    KeyAvailable,
    KeyUnavailable,
    EndpointRunning,
    EndpointKeyUnavailable,
    KeyNeedsRegistration,
};

// The two colours of the message line and of the banner.
enum class StatusColor { Green, Red };

// What the subsystems show of the service's state: the display states, the message line and the
// key line. Callable from any thread; the window does the work on its own thread.
class StatusView {
public:
    static constexpr StatusColor Green = StatusColor::Green;
    static constexpr StatusColor Red = StatusColor::Red;

    virtual ~StatusView() = default;

    virtual void ShowState(DisplayState Which) = 0;
    // The endpoint state in endpoint mode; otherwise Running or No connection while the exchange
    // runs; otherwise nothing changes.
    virtual void ShowRunningState() = 0;
    // Refreshes the display after a start or a stop and writes the matching journal line.
    virtual void ShowServiceState() = 0;
    // The message line: text and colour, as the subsystems report to the user.
    virtual void ShowMessage(const QString& Text, StatusColor Color) = 0;
    // "Ключ № <serial>\r\nВласник: <owner>" in green, from the key owner record.
    virtual void ShowKeyLine() = 0;
    // The banner's colour alone, keeping its text.
    virtual void ShowBannerColor(StatusColor Color) = 0;
    // Whether the company server exchange runs.
    virtual bool ExchangeRuns() const = 0;
};
