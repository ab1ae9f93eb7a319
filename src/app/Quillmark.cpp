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
    , library(Parts.Library)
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
    , keyTest(views, state, *journal, display, keyReader, *this)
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
    , signaturePolicy(Parts.Library, *journal)
{
    UseSettings(std::move(settings));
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
    exchange = std::move(Exchange);
    exchange->SetAlternativeAddress(form->ConnectStringEdit->text());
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
        startUp.FormClose();
        // The stop notice sent while closing gets a few seconds to reach the company server.
        exchange->Shutdown(3000);
    });

    QObject::connect(
        f.ONButton, &QPushButton::clicked, &f, Guarded(log, [this] { exchange->ONOFFButtonClick(); }));
    // The switch's handler runs on every change of its checked state, by the user or by the program.
    QObject::connect(f.ActivateDataExchange, &QCheckBox::toggled, &f,
        Guarded(log, [this] { exchange->ActivateDataExchangeClick(); }));
    QObject::connect(
        f.CopyToClipboard, &QAction::triggered, &f, Guarded(log, [&log] { log.CopyToClipboardClick(); }));
    QObject::connect(f.PopupMenu_ClearJournal, &QAction::triggered, &f,
        Guarded(log, [&log] { log.PopupMenu_ClearJournalClick(); }));
    WireKeyControls();

    QObject::connect(
        f.CommandTimer, &ServiceTimer::Tick, &f, Guarded(log, [this] { exchange->CommandTimerTimer(); }));
    QObject::connect(f.FileExchangeTimer, &ServiceTimer::Tick, &f,
        Guarded(log, [this] { folder.FileExchangeTimerTimer(); }));
    QObject::connect(f.ActivateFileExchange, &QCheckBox::toggled, &f,
        Guarded(log, [this] { folder.ActivateFileExchangeClick(); }));
    QObject::connect(f.ChoiceDirBitBtn, &QPushButton::clicked, &f,
        Guarded(log, [this] { folder.ChoiceDirBitBtnClick(); }));

    // Keep the snapshot that other threads read of the controls current.
    auto snapshot = [this] {
        state.Controls.Set({ form->DebugCheckBox->isChecked(), form->TypeIndexComboBox->currentIndex(),
            form->TypeIndexComboBox->currentText(), form->KeyFileNameEdit->text() });
    };
    snapshot();
    QObject::connect(f.DebugCheckBox, &QCheckBox::toggled, &f, snapshot);
    QObject::connect(f.TypeIndexComboBox, &QComboBox::currentIndexChanged, &f, snapshot);
    QObject::connect(f.TypeIndexComboBox, &QComboBox::currentTextChanged, &f, snapshot);
    QObject::connect(f.KeyFileNameEdit, &QLineEdit::textChanged, &f, snapshot);

    QObject::connect(
        f.HelpBitBtn, &QPushButton::clicked, &f, Guarded(log, [this] { help.HelpBitBtnClick(); }));
    InstallFilter(f.HelpBitBtn, new KeyDownFilter(f.HelpBitBtn, [this, &log](QKeyEvent* Key) {
        Guarded(log, [this, Key] {
            help.HelpBitBtnKeyDown(HelpAndModes::PhysicalLetter(QGuiApplication::platformName(), Key->key(),
                                       Key->nativeScanCode(), Key->nativeVirtualKey()),
                Key->modifiers());
        })();
    }));
    QObject::connect(
        f.DebugCheckBox, &QCheckBox::toggled, &f, Guarded(log, [this] { help.DebugCheckBoxClick(); }));
    QObject::connect(
        f.GetSignButton, &QPushButton::clicked, &f, Guarded(log, [this] { panel.GetSignButtonClick(); }));
    QObject::connect(
        f.PasteButton, &QPushButton::clicked, &f, Guarded(log, [this] { panel.PasteButtonClick(); }));
    QObject::connect(
        f.CopyButton, &QPushButton::clicked, &f, Guarded(log, [this] { panel.CopyButtonClick(); }));
    QObject::connect(
        f.SignDataEdit, &QLineEdit::textChanged, &f, Guarded(log, [this] { panel.SignDataEditChange(); }));

    QObject::connect(f.CheckIntervalEdit, &QLineEdit::textChanged, &f,
        Guarded(log, [this] { settings->CheckIntervalEditChange(); }));
    // The alternative server address is the exchange's: the settings and the user's edits set it.
    // Leaving the field saves the settings.
    QObject::connect(f.ConnectStringEdit, &QLineEdit::textChanged, &f,
        [this](const QString& Address) { exchange->SetAlternativeAddress(Address); });
    InstallFilter(f.ConnectStringEdit,
        new FocusOutFilter(f.ConnectStringEdit, Guarded(log, [this] { SaveSettings(); })));
}

void Quillmark::WireKeyControls()
{
    TMainForm& f = *form;
    Journal& log = *journal;
    QObject::connect(f.TestButton, &QPushButton::clicked, &f, Guarded(log, [this] { keyTest.TestKey(); }));
    QObject::connect(
        f.PopupMenu_ShowKeyData, &QAction::triggered, &f, Guarded(log, [this] { keyTest.ShowKeyData(); }));
    QObject::connect(
        f.PopupMenu_ShowKeyList, &QAction::triggered, &f, Guarded(log, [this] { mediaList.ShowKeyList(); }));
    QObject::connect(f.RefreshListButton, &QPushButton::clicked, &f,
        Guarded(log, [this] { mediaList.RefreshKeyMediaList(); }));
    QObject::connect(f.TypeIndexComboBox, &DropDownComboBox::DropDown, &f,
        Guarded(log, [this] { mediaList.RefreshKeyMediaList(); }));
    QObject::connect(f.TypeIndexComboBox, &QComboBox::activated, &f,
        Guarded(log, [this] { mediaList.LocationChanged(); }));
    QObject::connect(f.ChoiseKeyFileBtn, &QPushButton::clicked, &f, Guarded(log, [this] {
        // A chosen key file is tested at once.
        if (mediaList.ChooseKeyFile())
            keyTest.TestKey();
    }));

    // The user box: choosing an entry selects that user, typing renames the selected one.
    QObject::connect(f.UserComboBox, &QComboBox::activated, &f, [this, &log](int index) {
        Guarded(log,
            [this, index] { keyUsers.UserComboBoxChange(index, form->UserComboBox->itemText(index)); })();
    });
    QObject::connect(
        f.UserComboBox->lineEdit(), &QLineEdit::textEdited, &f, [this, &log](const QString& text) {
            Guarded(log, [this, text] { keyUsers.UserComboBoxChange(-1, text); })();
        });
    InstallFilter(f.PasswordEdit,
        new FocusOutFilter(f.PasswordEdit, Guarded(log, [this] { keyUsers.PasswordEditExit(); })));
    QObject::connect(
        f.AddUserButton, &QPushButton::clicked, &f, Guarded(log, [this] { keyUsers.AddUserButtonClick(); }));
    QObject::connect(f.RemoveUserButton, &QPushButton::clicked, &f,
        Guarded(log, [this] { keyUsers.RemoveUserButtonClick(); }));
}
