#include "http_endpoint/HttpCommandProcessing.h"

#include "core/JournalSink.h"
#include "core/ServiceHooks.h"
#include "core/ServiceState.h"
#include "http_endpoint/EndpointView.h"
#include "key/KeySession.h"
#include "signing/SigningCommands.h"

#include <mutex>

bool HttpCommandProcessing::KnownCommand(const QString& Command)
{
    return Command == SigningCommands::SignExternal || Command == SigningCommands::SignInternal
        || Command == SigningCommands::UnSignExternal || Command == SigningCommands::UnSignInternal
        || SigningCommands::HashCommand(Command);
}

bool HttpCommandProcessing::ReachesKey(const QString& Command)
{
    return KnownCommand(Command) && Command != SigningCommands::UnSignExternal
        && Command != SigningCommands::UnSignInternal && Command != SigningCommands::VerifyHash;
}

HttpCommandProcessing::HttpCommandProcessing(
    EndpointView& View, ServiceState& State, JournalSink& Log, SigningCommands& Signing, ServiceHooks& Hooks)
    : view(View)
    , state(State)
    , journal(Log)
    , signing(Signing)
    , hooks(Hooks)
{
}

SigningPolicy HttpCommandProcessing::SigningPolicyFor(ServiceHooks& Hooks)
{
    // Data in Base64 and every verbose line; a key read that fails stops the service or is
    // reported, and so is a failed run.
    SigningPolicy policy;
    policy.Data = SigningData::Base64;
    policy.Verbose = SigningVerbose::EveryStep;
    policy.ReportTo([&Hooks] { Hooks.StopService(); },
        [&Hooks](const QString& Text, int Code) { Hooks.ReturnErrorMessageToServer(Text, Code); });
    return policy;
}

HttpCommandProcessing::Outcome HttpCommandProcessing::HTTPServerRequestCompleted(
    const QString& Command, const QString& Password, const QString& FirstPart, const QString& SecondPart)
{
    const bool verbose = state.Controls.Get().Verbose;
    if (verbose)
        journal.WriteJournal(
            QStringLiteral("HTTPServerRequestCompleted() Command=") + JournalSink::Safe(Command));

    QString refusal;
    if (Command.isEmpty())
        refusal = QStringLiteral("Помилка: не вказана команда для обробки");
    else if (!KnownCommand(Command))
        // Answered as an unknown method is: a misspelt word must not look like a command done.
        refusal = QStringLiteral("Unknown command) : ") + Command;
    else if (FirstPart.isEmpty())
        refusal = SigningCommands::NoDataText();
    else if (Password.isEmpty())
        refusal = QStringLiteral("Помилка: не вказано пароль до ключа");
    if (!refusal.isEmpty()) {
        journal.WriteJournal(QStringLiteral("HTTPServerRequestCompleted(): ") + JournalSink::Safe(refusal));
        return { refusal, QString() };
    }

    auto lock = signing.Session().Lock();
    journal.WriteJournal(QStringLiteral("Обробка команди..."));
    if (verbose) {
        journal.AppendBare(QStringLiteral("POSTData=") + FirstPart);
        journal.AppendBare(QStringLiteral("POSTData2=") + SecondPart);
    }
    // The detached signature follows the data of "UnSignExternal" and the digest of "VerifyHash".
    const bool detached
        = Command == SigningCommands::UnSignExternal || Command == SigningCommands::VerifyHash;
    const SigningOutcome run = signing.RunSigningCommand(
        { Command, Password, FirstPart, detached ? SecondPart : QString() }, SigningPolicyFor(hooks));
    if (!run.Success) {
        // A failed library call has been reported already, with its long text.
        if (run.JournalText.isEmpty())
            journal.WriteJournal(QStringLiteral("HTTPServerRequestCompleted(): ") + run.Failure);
        // Only a key read can fail without a journal text of its own; the key then refused the password.
        const bool wrongPassword
            = run.JournalText.isEmpty() && signing.Session().LastLibraryResult == LibraryCode::BadPassword;
        return { run.Failure, QString(), wrongPassword };
    }
    // A key read with another password is dropped first: a ready key was read with this one.
    const bool keyOpened = ReachesKey(Command) && signing.Session().LastKeyPassword == Password;
    view.ShowExchangeIdle();
    // A digest's command names the digest, so that a signature can be matched to its document.
    journal.WriteJournal(QStringLiteral("Команда ") + JournalSink::Safe(Command)
        + (run.Digest.isEmpty() ? QString() : QStringLiteral(" (хеш ") + run.Digest + QLatin1Char(')'))
        + QStringLiteral(" оброблена."));
    return { QStringLiteral("OK"), run.Result, false, keyOpened };
}
