#include "server_exchange/CurlExchangeClient.h"

#include "server_exchange/ServerExchange.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

namespace {

QString Text(const std::string& Utf8)
{
    return QString::fromUtf8(Utf8.data(), static_cast<qsizetype>(Utf8.size()));
}

ExchangeReply FromHttp(const HttpReply& Reply)
{
    return { Reply.StatusCode, Text(Reply.StatusText), Text(Reply.CharSet), Text(Reply.Body) };
}

} // namespace

CurlExchangeClient::CurlExchangeClient(ServerExchange& Exchange, QObject& Context, const QString& ExtraCaFile)
    : exchange(Exchange)
    , client(*this, [context = QPointer<QObject>(&Context)](std::function<void()> Work) {
        // A work item queued to an object that is gone is dropped by Qt; the client stops waiting
        // for it when it shuts down.
        if (context)
            QMetaObject::invokeMethod(context.data(), std::move(Work), Qt::QueuedConnection);
    })
{
    client.SetExtraCaFile(ExtraCaFile.toStdString());
}

void CurlExchangeClient::SetProxy(const QString& Host, int Port)
{
    client.SetProxy(Host.toStdString(), Port);
}

void CurlExchangeClient::SetResponseTimeout(int Milliseconds)
{
    client.SetResponseTimeout(std::chrono::milliseconds(Milliseconds));
}

void CurlExchangeClient::Get(const QString& Url)
{
    client.Get(Url.toStdString());
}

std::optional<ExchangeReply> CurlExchangeClient::Post(const QString& Url, const QByteArray& Body)
{
    const auto reply = client.Post(Url.toStdString(), Body.toStdString());
    if (!reply)
        return std::nullopt;
    return FromHttp(*reply);
}

void CurlExchangeClient::Shutdown(int GraceMilliseconds)
{
    client.Shutdown(std::chrono::milliseconds(GraceMilliseconds));
}

void CurlExchangeClient::RequestCompleted(const HttpReply& Reply)
{
    exchange.NMHTTPClientRequestCompleted(FromHttp(Reply));
}

void CurlExchangeClient::RequestError(const HttpFailure& Failure)
{
    exchange.NMHTTPClientRequestError(Text(Failure.Text), Failure.IsConnectionFailure());
}

void CurlExchangeClient::RequestException(const std::string& Message)
{
    exchange.NMHTTPClientRequestException(Text(Message));
}

bool CurlExchangeClient::ServerCredentials(std::string& User, std::string& Password)
{
    QString user;
    QString password;
    if (!exchange.NMHTTPClientAuthEvent(user, password))
        return false;
    User = user.toStdString();
    Password = password.toStdString();
    return true;
}
