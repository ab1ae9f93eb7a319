/*
 * Joins the HTTP client, which works with standard strings, to the exchange's handlers, which take
 * Qt types. Post copies the credentials into a PostRun, runs the request on a worker with the
 * thread-local collecting pointing at that run, and then lets Replay deliver what was gathered.
 * The four client callbacks look at collecting: when it is set they use the run, otherwise they go
 * straight to the exchange. Shutdown raises a flag that Post checks both before it starts and
 * after its wait.
 */
#include "server_exchange/CurlExchangeClient.h"

#include "core/OffGuiThread.h"
#include "server_exchange/ServerExchange.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

#include <functional>
#include <variant>
#include <vector>

namespace {

// The length is passed along, so a zero byte inside a reply does not cut the text short.
QString Text(const std::string& Utf8)
{
    return QString::fromUtf8(Utf8.data(), static_cast<qsizetype>(Utf8.size()));
}

ExchangeReply FromHttp(const HttpReply& Reply)
{
    return { Reply.StatusCode, Text(Reply.StatusText), Text(Reply.CharSet), Text(Reply.Body) };
}

// Used when the thrown object is no std::exception and so has no what() to quote.
const char* const UnknownHandlerError = "Невідома помилка під час обробки відповіді сервера";

} // namespace

// One post under way on its worker thread: the credentials taken on the GUI thread when it
// started, and the client's events as they came, kept for the GUI thread.
struct CurlExchangeClient::PostRun {
    struct Completed {
        ExchangeReply Reply;
    };
    struct Failed {
        QString Text;
        bool ConnectionFailure = false;
    };
    struct Exception {
        QString Text;
    };
    using Event = std::variant<Completed, Failed, Exception>;

    bool HasCredentials = false;
    std::string User;
    std::string Password;
    // Needs no lock: the worker appends while the post runs, and Replay reads after the worker has
    // ended.
    std::vector<Event> Events;
};

namespace {

// The post whose events the current thread is collecting; none on other threads.
thread_local void* collecting = nullptr;

} // namespace

// The member exchange is declared before client, so it is already bound when the client is given
// *this as the receiver of its events. Keep that order.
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

CurlExchangeClient::~CurlExchangeClient() = default;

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

// Gives a reply only when one came and the exchange's handler took it without throwing. After a
// shutdown, a failed start, a failed request or a throwing handler the result is empty.
std::optional<ExchangeReply> CurlExchangeClient::Post(const QString& Url, const QByteArray& Body)
{
    if (shutDown)
        return std::nullopt;
    // Lives on this stack frame and is lent to the worker by reference, so the frame must not be
    // left before the worker is done.
    PostRun run;
    QString user;
    QString password;
    run.HasCredentials = exchange.Credentials(user, password);
    run.User = user.toStdString();
    run.Password = password.toStdString();

    // The GUI thread goes on with its events while the post waits.
    std::string notStarted;
    if (!RunOffGuiThread(
            [this, &run, url = Url.toStdString(), body = Body.toStdString()] {
                // Has to be set inside the worker's function, because a thread_local set by the
                // caller would not be seen here. It is cleared again so that the thread keeps no
                // pointer to a run that ends with Post.
                collecting = &run;
                client.Post(url, body);
                collecting = nullptr;
            },
            &notStarted)) {
        const QString failure
            = QStringLiteral("Не вдалося почати запит до сервера (%1)").arg(Text(notStarted));
        // The request never started, so no event was collected and Replay would have nothing to
        // tell. The exchange gets the same two calls as for a reply whose handling threw; false
        // means it was no connection failure.
        exchange.RequestFailed(failure, false);
        exchange.RequestThrew(failure);
        return std::nullopt;
    }
    run.User.assign(run.User.size(), '\0');
    run.Password.assign(run.Password.size(), '\0');
    // A post that ends after the shutdown tells nobody.
    if (shutDown)
        return std::nullopt;
    return Replay(run);
}

// Exceptions from the handlers end here, so one bad event does not keep the later ones from being
// delivered. For example, a single Completed whose handler throws with the text "x" leads to
// RequestFailed("x", false), then RequestThrew("x"), and an empty result.
std::optional<ExchangeReply> CurlExchangeClient::Replay(PostRun& Run)
{
    std::optional<ExchangeReply> result;
    // Two separate try blocks, so that RequestThrew is still called when RequestFailed itself
    // throws.
    const auto reportFailure = [this](const QString& Failure) {
        try {
            exchange.RequestFailed(Failure, false);
        } catch (...) {
        }
        try {
            exchange.RequestThrew(Failure);
        } catch (...) {
        }
    };
    for (auto& event : Run.Events) {
        if (auto* completed = std::get_if<PostRun::Completed>(&event)) {
            // A reply whose handling throws is reported as a failure of the post, and is one.
            try {
                exchange.RequestCompleted(completed->Reply);
                // Moved only after the handler has returned: the handler needs the reply whole,
                // and a throw must leave the result unset.
                result = std::move(completed->Reply);
            } catch (const std::exception& e) {
                reportFailure(Text(e.what()));
            } catch (...) {
                reportFailure(Text(UnknownHandlerError));
            }
        } else if (auto* failed = std::get_if<PostRun::Failed>(&event)) {
            try {
                exchange.RequestFailed(failed->Text, failed->ConnectionFailure);
            } catch (...) {
            }
        } else {
            try {
                exchange.RequestThrew(std::get<PostRun::Exception>(event).Text);
            } catch (...) {
            }
        }
    }
    return result;
}

void CurlExchangeClient::Shutdown(int GraceMilliseconds)
{
    // Set before the client is stopped, so that a Post still waiting finds it when its worker ends
    // and skips Replay.
    shutDown = true;
    client.Shutdown(std::chrono::milliseconds(GraceMilliseconds));
}

void CurlExchangeClient::RequestCompleted(const HttpReply& Reply)
{
    if (auto* run = static_cast<PostRun*>(collecting)) {
        // FromHttp makes strings of its own, so the stored event does not depend on Reply after
        // this callback returns.
        run->Events.emplace_back(PostRun::Completed { FromHttp(Reply) });
        return;
    }
    exchange.RequestCompleted(FromHttp(Reply));
}

void CurlExchangeClient::RequestError(const HttpFailure& Failure)
{
    if (auto* run = static_cast<PostRun*>(collecting)) {
        run->Events.emplace_back(PostRun::Failed { Text(Failure.Text), Failure.IsConnectionFailure() });
        return;
    }
    exchange.RequestFailed(Text(Failure.Text), Failure.IsConnectionFailure());
}

void CurlExchangeClient::RequestException(const std::string& Message)
{
    if (auto* run = static_cast<PostRun*>(collecting)) {
        run->Events.emplace_back(PostRun::Exception { Text(Message) });
        return;
    }
    exchange.RequestThrew(Text(Message));
}

bool CurlExchangeClient::ServerCredentials(std::string& User, std::string& Password)
{
    // On a post's worker the answer comes from the copies, so the exchange is not called from that
    // thread. The strings are filled there even when the result is false; on the other path false
    // leaves them as they were.
    if (auto* run = static_cast<PostRun*>(collecting)) {
        User = run->User;
        Password = run->Password;
        return run->HasCredentials;
    }
    QString user;
    QString password;
    if (!exchange.Credentials(user, password))
        return false;
    User = user.toStdString();
    Password = password.toStdString();
    return true;
}
