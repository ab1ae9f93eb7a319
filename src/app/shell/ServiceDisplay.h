#pragma once

#include "core/StatusView.h"

#include <QColor>
#include <QString>

#include <mutex>
#include <optional>
#include <utility>

class Journal;
class KeySession;
class ServerExchange;
class TMainForm;
struct ServiceState;

// The status view over the window's banner, start button, caption and message line.
class ServiceDisplay final : public StatusView {
public:
    static inline const QColor GreenColor { 0, 128, 0 };
    static inline const QColor RedColor { 255, 0, 0 };
    static QColor ColorOf(StatusColor Color) { return Color == StatusColor::Green ? GreenColor : RedColor; }

    ServiceDisplay(TMainForm& Form, ServiceState& State, KeySession& Session, Journal& Log);

    // Sets banner text, button caption, window caption, application hint, application title and
    // banner colour, in this order.
    void ShowState(DisplayState Which) override;
    void ShowRunningState() override;
    void ShowServiceState() override;
    void ShowMessage(const QString& Text, StatusColor Color) override;
    void ShowKeyLine() override;
    void ShowBannerColor(StatusColor Color) override;

    // The company exchange whose state the display shows: whether it runs, and whether its last
    // request failed.
    void FollowExchange(const ServerExchange& Exchange) { exchange = &Exchange; }
    bool ExchangeRuns() const override;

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
    void PutMessage(const QString& Text, StatusColor Color);

    TMainForm& form;
    ServiceState& state;
    KeySession& session;
    Journal& journal;
    const ServerExchange* exchange = nullptr;
    std::mutex messageMutex;
    std::optional<std::pair<QString, StatusColor>> lastMessage; // the last message asked for
};
