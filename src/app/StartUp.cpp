#include "app/StartUp.h"

#include "app/Settings.h"
#include "app/shell/ServiceDisplay.h"
#include "app/shell/TMainForm.h"
#include "core/ServiceHooks.h"
#include "core/ServiceState.h"
#include "core/ServiceTimer.h"
#include "core/SettingsModel.h"
#include "http_endpoint/HttpEndpoint.h"
#include "key/KeyMediaList.h"
#include "key/KeyReader.h"
#include "key/KeySession.h"
#include "platform/SignatureLibrary.h"
#include "server_exchange/ServerExchange.h"

#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QTimer>

StartUp::StartUp(TMainForm& Form, ServiceState& State, SettingsModel& Model, SignatureLibrary& Library,
    ServiceDisplay& Display, KeyMediaList& MediaList, KeyReader& Reader, HttpEndpoint& Endpoint,
    ServiceHooks& Hooks)
    : form(Form)
    , state(State)
    , model(Model)
    , library(Library)
    , display(Display)
    , mediaList(MediaList)
    , keyReader(Reader)
    , endpoint(Endpoint)
    , hooks(Hooks)
{
}

void StartUp::FormShow(Settings& Store, ServerExchange& Exchange)
{
    form.ServerLabel->setText(QStringLiteral("сервер-") + QString::number(Exchange.ServerNumber()));
    form.CurrentMessageLabel->clear();
    const bool verbose = model.Values().Verbose;
    form.HTTPStateLabel->setVisible(verbose);
    form.CheckIntervalEdit->setVisible(verbose);

    // The location list comes first, so that the stored location can be found in it. The tokens
    // are listed once the window is up, unless the stored location needs them at once.
    mediaList.FillAtStart();
    Store.LoadSettings();
    if (afterSettings)
        afterSettings();
    Store.FollowCheckInterval();

    bool keyRead = false;
    {
        auto lock = keyReader.Session().Lock();
        keyReader.Session().ClearKeyPasswordBuffer();
        keyRead = keyReader
                      .ReadKey(false, KeyReadDisplay::MessageLine, QString(),
                          [this](const KeyReadOutcome& Read) {
                              if (Read.StopService)
                                  hooks.StopService();
                          })
                      .Ready;
    }
    if (keyRead && !model.Values().DataExchangeOn && !state.HttpServerMode)
        model.Set(&SettingsValues::DataExchangeOn, true); // the switch's click handler starts the exchange
    if (state.HttpServerMode)
        display.ShowRunningState();

    form.Pages->setCurrentWidget(form.KeySheet);
    if (keyReader.Session().KeyAvailable())
        display.ShowKeyLine();
    if (model.Values().DataExchangeOn)
        Exchange.SetRuns(true);
    if (model.Values().FileExchangeOn)
        form.FileExchangeTimer->SetEnabled(true);
    QTimer::singleShot(KeyMediaList::TokenListDelay, &form, [this] { mediaList.CompleteListInBackground(); });
}

void StartUp::FormCloseQuery(const ServerExchange& Exchange)
{
    hooks.SaveSettings();
    if (Exchange.Runs())
        hooks.StopService();
}

void StartUp::FormClose()
{
    // No request may run into a library that is shutting down: stop listening and wait for a
    // running command first. The timers stop too: a post still waiting for the company server turns
    // the event loop until the shutdown has cut it off, and no tick may start a run meanwhile.
    form.CommandTimer->SetEnabled(false);
    form.FileExchangeTimer->SetEnabled(false);
    endpoint.Stop();
    KeySession& session = keyReader.Session();
    auto lock = session.Lock();
    library.EUFreeCertOwnerInfo(&session.KeyOwnerInfo);
    session.Finalize(); // its outcome is not looked at
}
