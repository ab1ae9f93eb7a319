#include "app/Quillmark.h"

#include "app/shell/Journal.h"

#include <QAction>
#include <QCheckBox>
#include <QPlainTextEdit>
#include <QPushButton>

#include <exception>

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

} // namespace

Quillmark::Quillmark(SignatureLibrary& Library, QStringList Arguments)
    : arguments(std::move(Arguments))
    , form(std::make_unique<TMainForm>())
    , journal(new Journal(form->JournalMemo))
    , display(*form, state, *journal)
    , control(*form, state, Library, *journal, display)
    , mediaList(*form, Library)
    , keyReader(*form, state, Library, *journal, display, control)
    , exchange(std::make_unique<ServerExchange>(*form, state, *journal, display, control))
    , settings(std::make_unique<Settings>(*form, state))
    , startUp(*form, state, Library, display, mediaList, keyReader, control)
{
    control.Attach(keyReader, *exchange);
    startUp.UseSettings(*settings);
    Wire();
}

Quillmark::~Quillmark() = default;

void Quillmark::UseSettings(std::unique_ptr<Settings> Store)
{
    settings = std::move(Store);
    startUp.UseSettings(*settings);
}

void Quillmark::UseServerExchange(std::unique_ptr<ServerExchange> Exchange)
{
    exchange = std::move(Exchange);
    control.Attach(keyReader, *exchange);
}

void Quillmark::Wire()
{
    TMainForm& f = *form;
    Journal& log = *journal;
    f.FormShow = Guarded(log, [this] { startUp.FormShow(); });
    f.FormCloseQuery = Guarded(log, [this] { startUp.FormCloseQuery(); });
    f.FormClose = Guarded(log, [this] { startUp.FormClose(); });

    QObject::connect(
        f.ONButton, &QPushButton::clicked, &f, Guarded(log, [this] { control.ONOFFButtonClick(); }));
    // The switch's handler runs on every change of its checked state, by the user or by the program.
    QObject::connect(f.ActivateDataExchange, &QCheckBox::toggled, &f,
        Guarded(log, [this] { exchange->ActivateDataExchangeClick(); }));
    QObject::connect(
        f.CopyToClipboard, &QAction::triggered, &f, Guarded(log, [&log] { log.CopyToClipboardClick(); }));
    QObject::connect(f.PopupMenu_ClearJournal, &QAction::triggered, &f,
        Guarded(log, [&log] { log.PopupMenu_ClearJournalClick(); }));
}
