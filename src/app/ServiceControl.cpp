#include "app/ServiceControl.h"

#include "app/shell/Journal.h"
#include "app/shell/ServiceDisplay.h"
#include "app/shell/TMainForm.h"
#include "core/ServiceState.h"
#include "key/KeyReader.h"
#include "platform/SignatureLibrary.h"

ServiceControl::ServiceControl(TMainForm& Form, ServiceState& State, SignatureLibrary& Library, Journal& Log,
    ServiceDisplay& Display, KeyReader& Reader)
    : form(Form)
    , state(State)
    , library(Library)
    , journal(Log)
    , display(Display)
    , keyReader(Reader)
{
}

bool ServiceControl::ReadKeyBeforeStart()
{
    display.ShowMessage(QString(), ServiceDisplay::Green);
    display.ShowState(DisplayState::ReadingKey);
    // The read blocks the window: paint the new texts first, without running other handlers.
    form.repaint();
    {
        std::lock_guard lock(state.SigningLock);
        library.EUFinalize();
        state.ClearKeyPasswordBuffer();
        keyReader.ReadKey(false, QStringLiteral("ShowInfo"), QString());
    }
    if (!state.KeyAvailable()) {
        journal.WriteJournal(QStringLiteral("Електронний ключ недоступний."));
        display.ShowBannerColor(StatusView::Red);
        display.ShowServiceState();
        return false;
    }
    return true;
}
