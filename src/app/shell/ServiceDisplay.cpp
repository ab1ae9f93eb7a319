/*
 * Turns the service's state into what the window shows. ShowServiceState and ShowRunningState
 * choose a DisplayState from the endpoint mode, the exchange and the key; TextsOf maps it to texts
 * and a colour, and ShowState puts these on the controls. Messages take a separate path through
 * ShowMessage, whose record of the last message is shared between threads under a mutex. Until
 * FollowExchange has been called, the exchange counts as not running.
 */
#include "app/shell/ServiceDisplay.h"

#include "app/shell/ApplicationTitle.h"
#include "app/shell/Journal.h"
#include "app/shell/TMainForm.h"
#include "core/EightBitText.h"
#include "core/GuiThread.h"
#include "core/ServiceState.h"
#include "key/KeySession.h"
#include "server_exchange/ServerExchange.h"

#include <QLabel>
#include <QPushButton>

ServiceDisplay::ServiceDisplay(TMainForm& Form, ServiceState& State, KeySession& Session, Journal& Log)
    : form(Form)
    , state(State)
    , session(Session)
    , journal(Log)
{
}

ServiceDisplay::Texts ServiceDisplay::TextsOf(DisplayState Which) const
{
    const QString& prefix = TMainForm::CaptionPrefix;
    const QString& port = state.HttpServerPortWord;
    // For states whose title, hint and caption share one wording: the caption is the prefix plus
    // Tail, while title and hint are Tail alone. Running, for instance, gives "Працює" as title
    // and hint, and the prefix followed by "Працює" as caption.
    auto same = [&](const QString& Banner, const QColor& Color, const QString& Button, const QString& Tail) {
        return Texts { Banner, Color, Button, prefix + Tail, Tail, Tail };
    };
    switch (Which) {
    case DisplayState::Initial:
        return { QStringLiteral("ЗУПИНЕНО"), form.palette().color(QPalette::WindowText),
            QStringLiteral("УРУХОМИТИ"), prefix + QStringLiteral("Працює"), QStringLiteral("Квіллмарк"),
            QString() };
    case DisplayState::ReadingKey:
        return same(QStringLiteral("ЗЧИТУВАННЯ КЛЮЧА..."), GreenColor, QStringLiteral("УРУХОМЛЕННЯ..."),
            QStringLiteral("Зчитування ключа..."));
    case DisplayState::Running:
        return same(
            QStringLiteral("  ПРАЦЮЄ"), GreenColor, QStringLiteral("ЗУПИНИТИ"), QStringLiteral("Працює"));
    case DisplayState::NoConnection:
        return same(QStringLiteral("  НЕМАЄ ЗВ'ЯЗКУ"), GreenColor, QStringLiteral("ЗУПИНИТИ"),
            QStringLiteral("Немає зв'якзу"));
    case DisplayState::KeyAvailable:
        return same(QStringLiteral("КЛЮЧ ДОСТУПНИЙ"), GreenColor, QStringLiteral("УРУХОМИТИ"),
            QStringLiteral("Ключ доступний"));
    case DisplayState::KeyUnavailable:
        return same(QStringLiteral("КЛЮЧ НЕДОСТУПНИЙ"), RedColor, QStringLiteral("УРУХОМИТИ"),
            QStringLiteral("Ключ недоступний"));
    case DisplayState::EndpointRunning: {
        // Only the window caption carries the version; title and hint use this shorter text. With
        // the port word "8080" both read "HTTP-Server on port 8080".
        const QString title = QStringLiteral("HTTP-Server on port ") + port;
        return { QStringLiteral("ПРАЦЮЄ на порту ") + port, GreenColor, QStringLiteral("AUTO"),
            QStringLiteral("HTTP-Server Mode (version 2.6) on port ") + port, title, title };
    }
    case DisplayState::EndpointKeyUnavailable: {
        const QString title = QStringLiteral("Ключ недоступний - HTTP-Server Mode on port ") + port;
        return { QStringLiteral("КЛЮЧ НЕДОСТУПНИЙ"), RedColor, QStringLiteral("AUTO"),
            QStringLiteral("Ключ недоступний - HTTP-Server Mode (version 2.6) on port ") + port, title,
            title };
    }
    case DisplayState::KeyNeedsRegistration: {
        const QString title = QStringLiteral("Ключ не зареєстровано в інф. системі терміналу");
        // The banner keeps the green of the stop that precedes this state.
        return { QStringLiteral("Ключ вимагає реєстрації"), std::nullopt, QStringLiteral("УРУХОМИТИ"),
            prefix + QStringLiteral("Ключ не зареєстровано в інформаційній системі терміналу"), title,
            title };
    }
    }
    // Reached only by a value outside the cases above. ShowState would then blank the texts and
    // leave the banner's colour alone.
    return {};
}

void ServiceDisplay::ShowState(DisplayState Which)
{
    // Widgets may be touched only on the GUI thread, so a call from another thread hands itself
    // over with the state copied into the lambda.
    if (!OnGuiThread()) {
        RunOnGuiThread(&form, [this, Which] { ShowState(Which); });
        return;
    }
    const Texts texts = TextsOf(Which);
    form.CurrentStateLabel->setText(texts.Banner);
    form.ONButton->setText(texts.Button);
    form.setWindowTitle(texts.Caption);
    ApplicationTitle::SetHint(texts.Hint);
    ApplicationTitle::SetTitle(texts.Title);
    // An empty colour leaves the banner as it was, and BannerColor(), which ShowServiceState
    // reads, goes on returning the earlier colour.
    if (texts.BannerColor)
        form.SetBannerColor(*texts.BannerColor);
}

bool ServiceDisplay::ExchangeRuns() const
{
    // ShowRunningState relies on this null check: it dereferences exchange only after this has
    // returned true.
    return exchange != nullptr && exchange->Runs();
}

void ServiceDisplay::ShowRunningState()
{
    if (!OnGuiThread()) {
        RunOnGuiThread(&form, [this] { ShowRunningState(); });
        return;
    }
    if (state.HttpServerMode) {
        form.ONButton->setText(QStringLiteral("AUTO"));
        ShowState(
            session.KeyAvailable() ? DisplayState::EndpointRunning : DisplayState::EndpointKeyUnavailable);
        return;
    }
    // A stopped exchange changes nothing here; the stopped states are chosen by ShowServiceState.
    if (!ExchangeRuns())
        return;
    // A failed request does not stop the exchange, so both outcomes keep the green banner and the
    // stop button.
    if (exchange->NoConnection())
        ShowState(DisplayState::NoConnection);
    else
        ShowState(DisplayState::Running);
}

void ServiceDisplay::ShowServiceState()
{
    if (!OnGuiThread()) {
        RunOnGuiThread(&form, [this] { ShowServiceState(); });
        return;
    }
    if (state.HttpServerMode) {
        ShowRunningState();
        return;
    }
    // The running exchange is tested before the key, so the key decides only once the exchange has
    // stopped. The journal line is written at each call that gets here, whereas ShowRunningState
    // alone writes none.
    if (ExchangeRuns()) {
        ShowRunningState();
        journal.WriteJournal(QStringLiteral("Обмін даними розпочато."));
        return;
    }
    if (session.KeyAvailable()) {
        ShowState(DisplayState::KeyAvailable);
        journal.WriteJournal(QStringLiteral("Обмін даними зупинено."));
        return;
    }
    // A red banner latches: a failure reported twice gives one stop line.
    if (form.BannerColor() == RedColor)
        return;
    // This turns the banner red and so sets the latch tested above; the test has to come first, or
    // the stop line would never be written. A green state in between, such as KeyAvailable,
    // releases it.
    ShowState(DisplayState::KeyUnavailable);
    journal.WriteJournal(QStringLiteral("Обмін даними зупинено."));
}

void ServiceDisplay::ShowMessage(const QString& Text, StatusColor Color)
{
    const bool guiThread = OnGuiThread();
    {
        // The message line ends up showing the last message asked for, whichever thread asked. A
        // connection's thread asking again for that same message (the key line, at every request
        // of the endpoint) has nothing to change, and does not wake the GUI thread for it.
        std::lock_guard lock(messageMutex);
        const bool same = lastMessage && lastMessage->first == Text && lastMessage->second == Color;
        // Recorded when the message is asked for, not when it is shown, so another thread's repeat
        // is recognised even if the label has not been updated yet.
        lastMessage.emplace(Text, Color);
        if (same && !guiThread)
            return;
    }
    // The lock has been released by now, so it is not held while the label is updated. The lambda
    // copies the text, because the caller's reference may not outlive the hand-over.
    if (!guiThread) {
        RunOnGuiThread(&form, [this, Text, Color] { PutMessage(Text, Color); });
        return;
    }
    PutMessage(Text, Color);
}

// GUI thread only. It does not touch lastMessage, so messages have to come through ShowMessage to
// keep that record in step with the label.
void ServiceDisplay::PutMessage(const QString& Text, StatusColor Color)
{
    form.CurrentMessageLabel->setText(Text);
    form.SetMessageColor(ColorOf(Color));
}

// Unlike ShowState, this does not change threads: it must be called on the GUI thread.
void ServiceDisplay::ShowBannerColor(StatusColor Color)
{
    form.SetBannerColor(ColorOf(Color));
}

void ServiceDisplay::ShowKeyLine()
{
    // An unfilled record's texts are not the key's (they may be left from an earlier key).
    const bool filled = session.KeyAvailable();
    // Without a key both captions stay and their values are empty. Going through ShowMessage lets
    // any thread ask for this line and drops repeats from the others.
    ShowMessage(QStringLiteral("Ключ № ") + (filled ? BytesToText(session.KeyOwnerInfo.Serial) : QString())
            + QStringLiteral("\r\nВласник: ")
            + (filled ? BytesToText(session.KeyOwnerInfo.OwnerName) : QString()),
        Green);
}
