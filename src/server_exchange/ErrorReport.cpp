/*
 * Records a failure in the journal and on the message line and, when a server command caused it,
 * tells the company server. The first method decides whether the text is dropped, held or posted;
 * the second builds the report and posts it. The decision rests on serverCommands and holdReports,
 * which RunServerSigningCommand sets around a signing run.
 */
#include "server_exchange/ServerExchange.h"

#include "core/EightBitText.h"
#include "core/JournalSink.h"
#include "core/ServiceState.h"
#include "core/StatusView.h"
#include "platform/LibraryRecords.h"
#include "server_exchange/ExchangeView.h"

#include <optional>

namespace {

const QString Crlf = QStringLiteral("\r\n");

} // namespace

void ServerExchange::ReturnErrorMessageToServer(const QString& Text, int Code)
{
    const QString signingFailed = QStringLiteral("Помилка при формуванні електронного підпису");
    // In this mode the failure ends in the journal and on the message line: the bad-password
    // wording and the report to the server are both skipped.
    if (state.HttpServerMode) {
        journal.WriteJournal(Text);
        display.ShowMessage(signingFailed, StatusView::Red);
        return;
    }
    QString reported = Text;
    if (Code == LibraryCode::BadPassword) {
        // The portal's user typed the password: explain the case in full.
        journal.WriteJournal(QStringLiteral("У запиті, що надійшов на формування електронного підпису"));
        journal.WriteJournal(QStringLiteral(
            "для переданого в інф.систему терміналу документа було вказано неправильний пароль."));
        journal.WriteJournal(QStringLiteral("Перевірте відповідність пароля, введеного Вами"));
        journal.WriteJournal(QStringLiteral("на Вашому мобільному пристрої або комп'ютері даному ключу:"));
        journal.WriteJournal(state.KeyRegistrationText);
        display.ShowMessage(
            QStringLiteral("Під час підпису на порталі було вказано неправильний пароль"), StatusView::Red);
        reported
            = QStringLiteral("Неправильно введено пароль. Перевірте мову введення УКР/EN і чи не ввімкнено "
                             "CAPSLOCK на клавіатурі.");
    } else {
        journal.WriteJournal(Text);
        display.ShowMessage(signingFailed, StatusView::Red);
    }
    // Only a command that came from the server is reported to it (not, say, a request of the
    // exchange folder whose key read failed).
    if (serverCommands == 0)
        return;
    // Held during a signing run; RunServerSigningCommand posts the list once the run has returned.
    // PostToServer sets serverCommands to 0 while it waits, so a failure served meanwhile stops at
    // the check above and is not held.
    if (holdReports) {
        heldReports << reported;
        return;
    }
    PostErrorReport(reported);
}

void ServerExchange::PostErrorReport(const QString& Reported)
{
    // The body is the line ERROR and then the prefixed text, each ended by CR LF.
    state.ServerReplyLines = { QStringLiteral("ERROR"), QStringLiteral("Квіллмарк клієнта : ") + Reported };
    state.ServerRequestURL = RequestUrl(QStringLiteral("Quillmark_SetSign"), QStringLiteral("Active"), false);
    ApplyProxySettings(QStringLiteral("Помилка встановлення параметрів ПРОКСІ-сервера."));
    const QString body = state.ServerReplyLines.join(Crlf) + Crlf;
    if (Verbose()) {
        journal.WriteJournal(
            QStringLiteral("ReturnErrorMessageToServer() : HTTP POST=") + state.ServerRequestURL);
        journal.WriteJournal(QStringLiteral("ReturnErrorMessageToServer() : BODY DATA=") + body);
    }
    // Events run while the post waits, so it gets its own copy of the address.
    const QString url = state.ServerRequestURL;
    const std::optional<ExchangeReply> reply = PostToServer(url, QByteArray::fromStdString(TextTo8Bit(body)));
    state.ServerRequestURL.clear();
    state.ServerReplyLines.clear();
    if (!reply)
        return;
    if (Verbose())
        journal.WriteJournal(QStringLiteral("ReturnErrorMessageToServer() : HTTPResponce.StatusText=")
            + reply->StatusText + QStringLiteral(" CharSet=") + reply->CharSet);
    if (reply->StatusCode != 200) {
        // The pause sets at least one tick to skip, and PollTick leaves the error step when that
        // count reaches 0, so the two belong together.
        SetNetworkDelayOnNetworkError();
        SetStep(StepGetRequestError);
        const QString number = QString::number(state.CurrentServerNumber);
        journal.WriteJournal(QStringLiteral("Помилка обміну із сервером ") + number
            + QStringLiteral(" під час надсилання повідомлення про помилку: ") + reply->StatusText);
        display.ShowMessage(QStringLiteral("Помилка обміну даними із сервером ") + number, StatusView::Red);
    }
}
