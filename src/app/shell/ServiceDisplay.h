#pragma once

#include <QColor>
#include <QString>

#include <optional>

class Journal;
class TMainForm;
struct ServiceState;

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

class ServiceDisplay final {
public:
    static inline const QColor Green { 0, 128, 0 };
    static inline const QColor Red { 255, 0, 0 };

    ServiceDisplay(TMainForm& Form, ServiceState& State, Journal& Log);

    // Sets banner text, button caption, window caption, application hint, application title and
    // banner colour, in this order.
    void ShowState(DisplayState Which);

    // The endpoint state in endpoint mode; otherwise Running or No connection while the exchange
    // runs; otherwise nothing changes.
    void ShowRunningState();
    // Refreshes the display after a start or a stop and writes the matching journal line.
    void ShowServiceState();

    // The exchange runs while the poll timer is on.
    bool ExchangeRuns() const;

    // The message line: text and colour, as the subsystems report to the user.
    void ShowMessage(const QString& Text, const QColor& Color);
    // "Ключ № <serial>\r\nВласник: <owner>" in green, from the key owner record.
    void ShowKeyLine();

private:
    struct Texts {
        QString Banner;
        std::optional<QColor> BannerColor; // none: the colour is left as it is
        QString Button;
        QString Caption;
        QString Title;
        QString Hint;
    };
    Texts TextsOf(DisplayState Which) const;

    TMainForm& form;
    ServiceState& state;
    Journal& journal;
};
