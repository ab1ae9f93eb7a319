#include "server_exchange/ServerExchange.h"

#include "core/EightBitText.h"
#include "core/JournalSink.h"
#include "core/Numbers.h"
#include "core/ServiceHooks.h"
#include "core/ServiceState.h"
#include "core/StatusView.h"
#include "key/KeyReader.h"
#include "key/KeySession.h"
#include "server_exchange/ExchangeView.h"
#include "signing/Base64.h"
#include "signing/SigningCommands.h"

#include <utility>

namespace {

const QString Crlf = QStringLiteral("\r\n");

// Counts a nesting level for as long as it lives.
class Nesting {
public:
    explicit Nesting(int& Depth)
        : depth(Depth)
    {
        ++depth;
    }
    ~Nesting() { --depth; }
    Nesting(const Nesting&) = delete;
    Nesting& operator=(const Nesting&) = delete;

private:
    int& depth;
};

// Gives a variable another value for as long as it lives.
template <typename T> class ScopedValue {
public:
    ScopedValue(T& Variable, T Value)
        : variable(Variable)
        , saved(std::exchange(Variable, std::move(Value)))
    {
    }
    ~ScopedValue() { variable = std::move(saved); }
    ScopedValue(const ScopedValue&) = delete;
    ScopedValue& operator=(const ScopedValue&) = delete;

private:
    T& variable;
    T saved;
};

// Blanks and control characters removed at both ends.
QString TrimControls(const QString& Text)
{
    qsizetype from = 0;
    qsizetype to = Text.size();
    while (from < to && Text[from].unicode() <= 0x20)
        ++from;
    while (to > from && Text[to - 1].unicode() <= 0x20)
        --to;
    return Text.mid(from, to - from);
}

// The value of a settings line: Length characters from the 1-based position First.
QString Field(const QString& Line, int First, int Length)
{
    return Line.mid(First - 1, Length);
}

} // namespace

QStringList ServerExchange::ReplyLines(const QString& Reply)
{
    QStringList lines;
    QString line;
    for (qsizetype i = 0; i < Reply.size(); ++i) {
        const QChar c = Reply[i];
        if (c == QLatin1Char('\r') || c == QLatin1Char('\n')) {
            lines.append(line);
            line.clear();
            if (c == QLatin1Char('\r') && i + 1 < Reply.size() && Reply[i + 1] == QLatin1Char('\n'))
                ++i;
        } else {
            line.append(c);
        }
    }
    if (!line.isEmpty())
        lines.append(line);
    return lines;
}

QString ServerExchange::WithoutPassword(const QString& Reply)
{
    QStringList lines = ReplyLines(Reply);
    if (lines.size() < 3 || lines[0] != QLatin1String("FORSIGNING"))
        return Reply;
    lines.removeAt(2);
    return lines.join(Crlf);
}

void ServerExchange::DoHTTPExchangeRequestCompleted(const QString& Reply)
{
    Nesting nested(replyDepth);
    serverReplyText = Reply;
    serverRequestUrl.clear();
    if (Verbose())
        journal.WriteJournal(
            QStringLiteral("DoHTTPExchangeRequestCompleted() BODY=") + WithoutPassword(Reply));
    serverReplyLines = ReplyLines(Reply);
    if (!serverReplyLines.isEmpty()) {
        if (serverReplyLines[0] == QLatin1String("FORSIGNING")) {
            if (!RunServerSigningCommand())
                return;
        } else {
            if (keyReader.Session().KeyAvailable())
                display.ShowKeyLine();
            if (Reply.startsWith(QLatin1String("NOTREGISTERED"))) {
                journal.WriteJournal(QString());
                journal.WriteJournal(QStringLiteral("Ключ № ") + KeySerial());
                journal.WriteJournal(QStringLiteral("виданий на ім'я ")
                    + BytesToText(keyReader.Session().KeyOwnerInfo.OwnerName));
                journal.WriteJournal(QStringLiteral("не зареєстрований в інформаційній системі терміналу."));
                journal.WriteJournal(
                    QStringLiteral("Зверніться до групи обліку для реєстрації даного ключа."));
                hooks.StopService();
                display.ShowState(DisplayState::KeyNeedsRegistration);
                display.ShowMessage(QStringLiteral("Ключ не зареєстровано в інформаційній системі терміналу"),
                    StatusView::Red);
            }
        }
    }
    // Common end. A stop during the processing keeps its step, so that the stop notice's reply is
    // ignored.
    if (Step() != StepStopNetworkExchange)
        SetStep(StepIdle);
    const QStringList& lines = serverReplyLines;
    if (lines.size() >= 6 && lines[0] == QLatin1String("Idle"))
        ApplyIdleSettings();
}

void ServerExchange::ApplyIdleSettings()
{
    // Copied: stopping the service below must not change what is being read.
    const QStringList lines = serverReplyLines;
    if (lines[1].startsWith(QLatin1String("CheckInterval"))) {
        const QString text = TrimControls(Field(lines[1], 15, 10));
        const int interval = StrToIntOrZero(text);
        if (interval > 0 && text != TrimControls(view.CheckIntervalText())) {
            view.ShowCheckInterval(text);
            view.SetPollInterval(StrToIntOrZero(view.CheckIntervalText()));
        }
    }
    if (lines[2].startsWith(QLatin1String("ServerErrorInterval"))) {
        // A negative pause is ignored like 0, as the other two settings are.
        const int interval = StrToIntOrZero(TrimControls(Field(lines[2], 21, 10)));
        if (interval > 0 && interval != state.ServerErrorInterval)
            state.ServerErrorInterval = interval;
    }
    if (lines[3].startsWith(QLatin1String("ResponseTimeout"))) {
        const int timeout = StrToIntOrZero(TrimControls(Field(lines[3], 17, 10)));
        if (timeout > 0 && timeout != state.ResponseTimeout)
            state.ResponseTimeout = timeout;
    }
    if (lines[4].startsWith(QLatin1String("UpdateVersionWarning")) && Version < Field(lines[4], 22, 5))
        display.ShowMessage(QStringLiteral("Потрібно оновити програму із сайту компанії"), StatusView::Green);
    if (lines[5].startsWith(QLatin1String("MinimumAllowedVersion")) && Version < Field(lines[5], 23, 5)) {
        const QString tooOld = QStringLiteral("Програма застаріла. Завантажте нову версію із сайту компанії");
        journal.WriteJournal(tooOld);
        hooks.StopService();
        display.ShowMessage(tooOld, StatusView::Red);
    }
}

SigningPolicy ServerExchange::SigningPolicyOfReplies()
{
    // The reply's data is text; verbose, the data as the reply carried it. A key read that fails
    // stops the service or is reported, and so is a failed run.
    SigningPolicy policy;
    policy.Data = SigningData::Text;
    policy.Verbose = SigningVerbose::RequestText;
    policy.ReportTo([this] { hooks.StopService(); },
        [this](const QString& Text, int Code) { hooks.ReturnErrorMessageToServer(Text, Code); });
    return policy;
}

bool ServerExchange::RunServerSigningCommand()
{
    const QStringList lines = serverReplyLines;
    if (lines.size() < 3 || lines[2].isEmpty()) {
        Nesting command(serverCommands);
        ReturnErrorMessageToServer(QStringLiteral("Недостатньо даних у команді FORSIGNING"), 0);
        return false;
    }
    journal.WriteJournal(QStringLiteral("Обробка команди від сервера..."));
    SigningOutcome outcome;
    {
        // Failures of the run (a key that cannot be read, a library call) are reported to the
        // server from inside it, while this counts as a server command. Their posts go out when
        // the run has returned: it is the run's last step either way.
        Nesting command(serverCommands);
        {
            const ScopedValue hold(holdReports, true);
            heldReports.clear();
            outcome = signing.RunSigningCommand(
                { SigningCommands::SignExternal, lines[2], lines[1], QString() }, SigningPolicyOfReplies());
        }
        for (const QString& reported : std::exchange(heldReports, QStringList()))
            PostErrorReport(reported);
    }
    if (!outcome.Success)
        return false;

    serverRequestUrl = RequestUrl(QStringLiteral("Quillmark_SetSign"), QStringLiteral("Active"), true);
    if (Verbose()) {
        serverReplyText = outcome.Result;
        journal.WriteJournal(QString());
        journal.WriteJournal(QStringLiteral("EUSign DATA RAW=") + serverReplyText);
    }
    // The signature text is itself Base64: the server receives it encoded twice.
    serverReplyText = base64::EncodeBytes(QByteArray::fromStdString(TextTo8Bit(outcome.Result)));
    if (Verbose()) {
        journal.WriteJournal(QString());
        journal.WriteJournal(QStringLiteral("EUSign DATA TBase64Encoding() =") + serverReplyText);
    }
    const QString url = serverRequestUrl;
    const QByteArray body = serverReplyText.toLatin1();
    const std::optional<ExchangeReply> reply = PostToServer(url, body);
    serverRequestUrl.clear();
    serverReplyText.clear();
    if (!reply)
        return false;
    if (Verbose())
        journal.WriteJournal(QStringLiteral("HTTPResponce.StatusText=") + reply->StatusText
            + QStringLiteral(" CharSet=") + reply->CharSet);
    if (reply->StatusCode != 200) {
        SetNetworkDelayOnNetworkError();
        SetStep(StepGetRequestError);
        journal.WriteJournal(QStringLiteral("Помилка обміну із сервером ") + QString::number(serverNumber)
            + QStringLiteral(" під час отримання даних: ") + reply->StatusText);
        return false;
    }
    journal.WriteJournal(QStringLiteral("Команда FORSIGNING оброблена."));
    if (keyReader.Session().KeyAvailable())
        display.ShowKeyLine();
    return true;
}

std::optional<ExchangeReply> ServerExchange::PostToServer(const QString& Url, const QByteArray& Body)
{
    // The GUI loop runs while the post waits: what it serves meanwhile (a request of the exchange
    // folder) is no command of the server's, and its failures are not reported to the server. The
    // post's own events (its reply processed) follow before Post returns.
    Client().SetResponseTimeout(state.ResponseTimeout);
    const ScopedValue noCommands(serverCommands, 0);
    const ScopedValue noHolding(holdReports, false);
    return Client().Post(Url, Body);
}
