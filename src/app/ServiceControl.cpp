/*
 * Reads the key again just before the service starts, showing the progress in the window, and
 * tells the caller whether the start may go on.
 */
#include "app/ServiceControl.h"

#include "app/shell/Journal.h"
#include "app/shell/ServiceDisplay.h"
#include "app/shell/TMainForm.h"
#include "core/ServiceHooks.h"
#include "key/KeyReader.h"
#include "key/KeySession.h"

ServiceControl::ServiceControl(
    TMainForm& Form, Journal& Log, ServiceDisplay& Display, KeyReader& Reader, ServiceHooks& Hooks)
    : form(Form)
    , journal(Log)
    , display(Display)
    , keyReader(Reader)
    , hooks(Hooks)
{
}

bool ServiceControl::ReadKeyBeforeStart()
{
    display.ShowMessage(QString(), ServiceDisplay::Green);
    display.ShowState(DisplayState::ReadingKey);
    // The read blocks the window: paint the new texts first, without running other handlers.
    form.repaint();
    keyReader.ReadKeyAgain(KeyReadDisplay::MessageLine, [this](const KeyReadOutcome& Read) {
        if (Read.StopService)
            hooks.StopService();
    });
    // The answer comes from the session's state after the read, not from the read's outcome, which
    // serves here to decide whether the service must be stopped.
    if (!keyReader.Session().KeyAvailable()) {
        journal.WriteJournal(QStringLiteral("Електронний ключ недоступний."));
        display.ShowBannerColor(StatusView::Red);
        display.ShowServiceState();
        return false;
    }
    return true;
}
