#include "app/Quillmark.h"

#include "app/shell/Journal.h"
#include "core/GuiThread.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>

#include <exception>
#include <functional>

namespace {

// Exceptions never leave a handler: each one reports what went wrong in the journal.
template <typename Handler> auto Guarded(Journal& Log, Handler Run)
{
    return [&Log, Run](auto&&...) {
        try {
            Run();
        } catch (const std::exception& error) {
            Log.WriteJournal(
                QStringLiteral("Внутрішня помилка програми: ") + QString::fromLocal8Bit(error.what()));
        } catch (...) {
            Log.WriteJournal(QStringLiteral("Внутрішня помилка програми."));
        }
    };
}

// Runs a handler whenever the watched control loses the keyboard focus.
class FocusOutFilter final : public QObject {
public:
    FocusOutFilter(QObject* Parent, std::function<void()> OnExit)
        : QObject(Parent)
        , onExit(std::move(OnExit))
    {
    }

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override
    {
        if (Event->type() == QEvent::FocusOut)
            onExit();
        return QObject::eventFilter(Watched, Event);
    }

private:
    std::function<void()> onExit;
};

// Hands every key pressed on the watched control to a handler, and lets the key go on.
class KeyDownFilter final : public QObject {
public:
    KeyDownFilter(QObject* Parent, std::function<void(QKeyEvent*)> OnKey)
        : QObject(Parent)
        , onKey(std::move(OnKey))
    {
    }

protected:
    bool eventFilter(QObject* Watched, QEvent* Event) override
    {
        if (Event->type() == QEvent::KeyPress)
            onKey(static_cast<QKeyEvent*>(Event));
        return QObject::eventFilter(Watched, Event);
    }

private:
    std::function<void(QKeyEvent*)> onKey;
};

} // namespace

Quillmark::Quillmark(Platform Parts, QStringList Arguments)
    : arguments(std::move(Arguments))
    , keySession(Parts.Library)
    , form(std::make_unique<TMainForm>())
    , binder(std::make_unique<SettingsBinder>(*form, settingsModel))
    , views(*form, state, settingsModel, [this] { exchange->SetStep(ServerExchange::StepIdle); })
    , journal(new Journal(form->JournalMemo))
    , display(*form, state, keySession, *journal)
    , mediaList(views, keySession, Parts.Library, *journal, Parts.Ask)
    , keyReader(views, state, keySession, Parts.Library, *journal, display, mediaList)
    , control(*form, *journal, display, keyReader, *this)
    , keyUsers(settingsModel, state, Parts.Ask, *this)
    , keyTest(views, state, *journal, display, keyReader,
          KeyTestCaller { [this] { StopService(); }, [this] { StopPolling(); } })
    , signing(views, state, Parts.Library, *journal, keyReader)
    , panel(*form, signing.Buffers(), Parts.Library, *journal, keyReader, *this)
    , help(*form, settingsModel, *journal)
    , httpProcessing(views, state, *journal, signing, *this)
    , endpoint(state, *journal, httpProcessing, &display)
    , exchange(std::make_unique<ServerExchange>(views, state, *journal, display, keyReader, signing, *this))
    , folder(views, state, *journal, display, signing, Parts.Ask, *this)
    , settings(std::make_unique<Settings>(
          settingsModel, state, *journal, mediaList, Parts.SettingsStore, Parts.Secrets, arguments))
    , startUp(*form, state, settingsModel, Parts.Library, display, mediaList, keyReader, endpoint, *this)
    , signaturePolicy(Parts.Library, *journal, keySession)
{
    UseSettings(std::move(settings));
    display.FollowExchange(*exchange);
    startUp.AfterSettingsLoaded([this] { signaturePolicy.Apply(state, settingsModel.Values()); });
    Wire();
}

Quillmark::~Quillmark()
{
    // The window is torn down last, after the subsystems it calls: its handlers go first, so that
    // a control losing the focus on the way out calls nothing that is already gone.
    Unwire();
}

void Quillmark::Unwire()
{
    TMainForm& f = *form;
    f.FormShow = nullptr;
    f.FormCloseQuery = nullptr;
    f.FormClose = nullptr;
    for (QObject* sender : f.findChildren<QObject*>())
        QObject::disconnect(sender, nullptr, &f, nullptr);
    for (const QPointer<QObject>& filter : eventFilters)
        delete filter.data();
    eventFilters.clear();
}

void Quillmark::UseSettings(std::unique_ptr<Settings> Store)
{
    settings = std::move(Store);
    settings->UseEndpointStarter([this](int Port) { endpoint.Start(Port); });
    settings->UsePollInterval([this](int Milliseconds) { views.SetPollInterval(Milliseconds); });
}

void Quillmark::UseServerExchange(std::unique_ptr<ServerExchange> Exchange)
{
    // The new exchange goes on from where the old one stands: the deployment's servers, the
    // server in use and the address typed.
    Exchange->UseServers(exchange->Servers());
    Exchange->SetServerNumber(exchange->ServerNumber());
    exchange = std::move(Exchange);
    exchange->SetAlternativeAddress(form->ConnectStringEdit->text());
    display.FollowExchange(*exchange);
}

void Quillmark::StopService()
{
    if (!OnGuiThread()) {
        RunOnGuiThread(form.get(), [this] { StopService(); });
        return;
    }
    exchange->StopService();
}

void Quillmark::StopPolling()
{
    exchange->StopPolling();
}

void Quillmark::ReturnErrorMessageToServer(const QString& Text, int Code)
{
    exchange->ReturnErrorMessageToServer(Text, Code);
}

bool Quillmark::ReadKeyBeforeStart()
{
    return control.ReadKeyBeforeStart();
}

void Quillmark::SaveSettings()
{
    settings->SaveSettings();
    // Time-stamp queries go through the proxy as the exchange's fields now give it.
    signaturePolicy.TakeProxy(settingsModel.Values());
}

void Quillmark::InstallFilter(QObject* Control, QObject* Filter)
{
    Control->installEventFilter(Filter);
    eventFilters.emplace_back(Filter);
}

void Quillmark::Wire()
{
    TMainForm& f = *form;
    Journal& log = *journal;
    f.FormShow = Guarded(log, [this] { startUp.FormShow(*settings, *exchange); });
    f.FormCloseQuery = Guarded(log, [this] { startUp.FormCloseQuery(*exchange); });
    f.FormClose = Guarded(log, [this] {
        // Polling ends first: no tick may start a run while the library shuts down.
        exchange->StopPolling();
        startUp.FormClose();
        // The stop notice sent while closing gets a few seconds to reach the company server.
        exchange->Shutdown(3000);
    });

    // Keep the snapshot that other threads read of the controls current. It is connected first:
    // the operations below that a control runs read it already changed.
    auto snapshot = [this] {
        state.Controls.Set({ form->DebugCheckBox->isChecked(), form->TypeIndexComboBox->currentIndex(),
            form->TypeIndexComboBox->currentText(), form->KeyFileNameEdit->text() });
    };
    snapshot();
    QObject::connect(f.DebugCheckBox, &QCheckBox::toggled, &f, snapshot);
    QObject::connect(f.TypeIndexComboBox, &QComboBox::currentIndexChanged, &f, snapshot);
    QObject::connect(f.TypeIndexComboBox, &QComboBox::currentTextChanged, &f, snapshot);
    QObject::connect(f.KeyFileNameEdit, &QLineEdit::textChanged, &f, snapshot);

    // The window's events and the operations they run, one row each: the control and its signal,
    // the operation, and the window's name for the event. Every operation is guarded: an exception
    // ends in the journal, never in the event loop. A check box's signal comes with every change of
    // its checked state, by the user or by the program.
    auto route = [&f, &log](auto* Control, auto Signal, auto Operation) {
        QObject::connect(Control, Signal, &f, Guarded(log, std::move(Operation)));
    };
    // clang-format off
    route(f.ONButton,              &QPushButton::clicked, [this] { exchange->StartOrStopService(); });   // ONButtonClick
    route(f.ActivateDataExchange,  &QCheckBox::toggled,   [this] { exchange->FollowExchangeSwitch(); }); // ActivateDataExchangeClick
    route(f.CommandTimer,          &ServiceTimer::Tick,   [this] { exchange->PollTick(); });             // CommandTimerTimer
    route(f.FileExchangeTimer,     &ServiceTimer::Tick,   [this] { folder.CheckFolder(); });             // FileExchangeTimerTimer
    route(f.ActivateFileExchange,  &QCheckBox::toggled,   [this] { folder.FollowFolderSwitch(); });      // ActivateFileExchangeClick
    route(f.ChoiceDirBitBtn,       &QPushButton::clicked, [this] { folder.ChooseFolder(); });            // ChoiceDirBitBtnClick
    route(f.CopyToClipboard,       &QAction::triggered,   [&log] { log.CopyToClipboardClick(); });       // CopyToClipboardClick
    route(f.PopupMenu_ClearJournal, &QAction::triggered,  [&log] { log.PopupMenu_ClearJournalClick(); }); // PopupMenu_ClearJournalClick
    route(f.HelpBitBtn,            &QPushButton::clicked, [this] { help.HelpBitBtnClick(); });           // HelpBitBtnClick
    route(f.DebugCheckBox,         &QCheckBox::toggled,   [this] { help.DebugCheckBoxClick(); });        // DebugCheckBoxClick
    route(f.GetSignButton,         &QPushButton::clicked, [this] { panel.GetSignButtonClick(); });       // GetSignButtonClick
    route(f.PasteButton,           &QPushButton::clicked, [this] { panel.PasteButtonClick(); });         // PasteButtonClick
    route(f.CopyButton,            &QPushButton::clicked, [this] { panel.CopyButtonClick(); });          // CopyButtonClick
    route(f.SignDataEdit,          &QLineEdit::textChanged, [this] { panel.SignDataEditChange(); });     // SignDataEditChange
    route(f.CheckIntervalEdit,     &QLineEdit::textChanged, [this] { settings->FollowCheckInterval(); });   // CheckIntervalEditChange
    // clang-format on
    // HelpBitBtnKeyDown: every key pressed on the help button, and the key goes on.
    InstallFilter(f.HelpBitBtn, new KeyDownFilter(f.HelpBitBtn, [this, &log](QKeyEvent* Key) {
        Guarded(log, [this, Key] {
            help.HelpBitBtnKeyDown(HelpAndModes::PhysicalLetter(QGuiApplication::platformName(), Key->key(),
                                       Key->nativeScanCode(), Key->nativeVirtualKey()),
                Key->modifiers());
        })();
    }));
    // ConnectStringEditChange: the alternative server address is the exchange's; the settings and
    // the user's edits set it. ConnectStringEditExit: leaving the field saves the settings.
    QObject::connect(f.ConnectStringEdit, &QLineEdit::textChanged, &f,
        [this](const QString& Address) { exchange->SetAlternativeAddress(Address); });
    InstallFilter(f.ConnectStringEdit,
        new FocusOutFilter(f.ConnectStringEdit, Guarded(log, [this] { SaveSettings(); })));
    WireKeyControls();
}

void Quillmark::WireKeyControls()
{
    TMainForm& f = *form;
    Journal& log = *journal;
    // The rest of the table: the key's controls, and the key users'.
    auto route = [&f, &log](auto* Control, auto Signal, auto Operation) {
        QObject::connect(Control, Signal, &f, Guarded(log, std::move(Operation)));
    };
    // clang-format off
    route(f.TestButton,            &QPushButton::clicked,      [this] { keyTest.TestKey(); });                      // TestButtonClick
    route(f.PopupMenu_ShowKeyData, &QAction::triggered,        [this] { keyTest.ShowKeyData(); });                  // PopupMenu_ShowKeyDataClick
    route(f.PopupMenu_ShowKeyList, &QAction::triggered,        [this] { mediaList.ShowKeyList(); });                // PopupMenu_ShowKeyListClick
    route(f.RefreshListButton,     &QPushButton::clicked,      [this] { mediaList.RefreshKeyMediaList(); });        // RefreshListButtonClick
    route(f.TypeIndexComboBox,     &DropDownComboBox::DropDown, [this] { mediaList.RefreshKeyMediaList(); });       // TypeIndexComboBoxDropDown
    route(f.TypeIndexComboBox,     &QComboBox::activated,      [this] { mediaList.LocationChanged(); });            // TypeIndexComboBoxChange
    route(f.AddUserButton,         &QPushButton::clicked,      [this] { keyUsers.AddUser(); });                     // AddUserButtonClick
    route(f.RemoveUserButton,      &QPushButton::clicked,      [this] { keyUsers.RemoveUser(); });                  // RemoveUserButtonClick
    // clang-format on
    // ChoiseKeyFileBtnClick: a chosen key file is tested at once.
    route(f.ChoiseKeyFileBtn, &QPushButton::clicked, [this] {
        if (mediaList.ChooseKeyFile())
            keyTest.TestKey();
    });
    // UserComboBoxChange: choosing an entry selects that user, typing renames the selected one.
    QObject::connect(f.UserComboBox, &QComboBox::activated, &f, [this, &log](int index) {
        Guarded(log,
            [this, index] { keyUsers.SelectOrRenameUser(index, form->UserComboBox->itemText(index)); })();
    });
    QObject::connect(
        f.UserComboBox->lineEdit(), &QLineEdit::textEdited, &f, [this, &log](const QString& text) {
            Guarded(log, [this, text] { keyUsers.SelectOrRenameUser(-1, text); })();
        });
    // PasswordEditExit: leaving the password field.
    InstallFilter(f.PasswordEdit,
        new FocusOutFilter(f.PasswordEdit, Guarded(log, [this] { keyUsers.KeepPassword(); })));
}
