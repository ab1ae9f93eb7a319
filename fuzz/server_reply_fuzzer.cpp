// The company server's replies on any bytes, through the whole program on the scripted signature
// library: the reply to a poll (a document to sign, an unknown key, settings, versions) with the
// signature post and the error report it may lead to, whose own replies are processed inside them.

#include "server_exchange/ScriptedExchangeClient.h"
#include "support/ProgramFixture.h"

#include <QApplication>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace {

struct Program {
    ScriptedSignatureLibrary library;
    ScriptedDialogs dialogs;
    QTemporaryDir configFolder;
    RegFileStore settingsStore { configFolder.path() };
    FallbackSecretStore noSecretStore { QStringLiteral("no secret store while fuzzing") };
    std::unique_ptr<Quillmark> program;
    ScriptedExchangeClient* client = nullptr;

    Program()
    {
        program = std::make_unique<Quillmark>(
            Platform { library, dialogs, settingsStore, noSecretStore }, QStringList());
        client = new ScriptedExchangeClient(program->Exchange());
        program->Exchange().UseClient(std::unique_ptr<ExchangeClient>(client));
        program->State().UserPasswords[0] = QStringLiteral("pw");
        program->State().UserCount = 1;
        program->Form().ConnectStringEdit->setText(QStringLiteral("https://srv.example/exchange?client=f"));
        program->Form().ActivateDataExchange->setChecked(true);
    }
};

Program* fuzzed = nullptr;

} // namespace

extern "C" int LLVMFuzzerInitialize(int* Argc, char*** Argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Neither the application nor the program is torn down at exit: the window would be destroyed
    // after the application, whose clean-up then crashes in the GUI library.
    new QApplication(*Argc, *Argv);
    fuzzed = new Program;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    // The first byte picks the poll reply's status; a post's reply, when the input holds one, is
    // what follows the first zero byte.
    const int statuses[] = { 200, 200, 200, 500, 404, 302 };
    const int status = Size > 0 ? statuses[Data[0] % 6] : 200;
    const QByteArray rest = Size > 0
        ? QByteArray(reinterpret_cast<const char*>(Data) + 1, static_cast<qsizetype>(Size - 1))
        : QByteArray();
    const qsizetype zero = rest.indexOf('\0');
    const QString reply = QString::fromUtf8(zero < 0 ? rest : rest.left(zero));
    // A reply may have stopped the exchange; each input starts from a running one.
    if (!fuzzed->program->Form().ActivateDataExchange->isChecked())
        fuzzed->program->Form().ActivateDataExchange->setChecked(true);
    fuzzed->client->Posts.clear();
    fuzzed->client->PostReplies.clear();
    if (zero >= 0)
        fuzzed->client->PostReplies.push_back(
            ExchangeReply { 200, QStringLiteral("OK"), QString(), QString::fromUtf8(rest.mid(zero + 1)) });
    fuzzed->program->Exchange().PollTick();
    fuzzed->program->Exchange().RequestCompleted({ status, QStringLiteral("OK"), QString(), reply });
    QApplication::processEvents();
    return 0;
}
