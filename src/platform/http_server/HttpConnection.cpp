#include "platform/http_server/HttpConnection.h"

#include "platform/HeaderText.h"
#include "platform/http_server/BeastRequestHead.h"
#include "platform/http_server/DeadlineStream.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <sys/socket.h>

namespace http = boost::beast::http;
using headertext::EqualNoCase;

namespace {

// Unread request bytes dropped after a reply, at most.
constexpr std::size_t MaxLingerBytes = 1 << 20;

// The read buffer's room: a request of the endpoint's largest body (50000 bytes) and its header.
constexpr std::size_t ReadRoom = 64 * 1024;

std::string Milliseconds(std::chrono::milliseconds Time)
{
    return std::to_string(Time.count()) + " мс";
}

bool IsTokenCharacter(char C)
{
    return (C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9')
        || std::string_view("!#$%&'*+-.^_`|~").find(C) != std::string_view::npos;
}

bool IsFieldName(std::string_view Name)
{
    return !Name.empty() && std::all_of(Name.begin(), Name.end(), IsTokenCharacter);
}

bool IsFieldValue(std::string_view Value)
{
    return std::none_of(Value.begin(), Value.end(), [](char C) {
        const auto byte = static_cast<unsigned char>(C);
        return (byte < 0x20 && byte != '\t') || byte == 0x7F;
    });
}

bool IsServerField(std::string_view Name)
{
    return EqualNoCase(Name, "Connection") || EqualNoCase(Name, "Content-Length")
        || EqualNoCase(Name, "Transfer-Encoding");
}

bool IsHttpError(const boost::system::error_code& Ec)
{
    return Ec.category() == boost::system::error_code(http::error::bad_method).category();
}

HttpResponse BareReply(int Code, const char* Reason)
{
    HttpResponse response;
    response.StatusCode = Code;
    response.ReasonPhrase = Reason;
    return response;
}

HttpResponse ServerError()
{
    return BareReply(500, "Internal Server Error");
}

HttpResponse Unavailable()
{
    return BareReply(503, "Service Unavailable");
}

} // namespace

HttpConnection::HttpConnection(AcceptedSocket Socket, HttpServerEvents& Events,
    const HttpServerOptions& Options, int StopDescriptor, bool Refuse)
    : socket(std::move(Socket))
    , events(Events)
    , options(Options)
    , stopDescriptor(StopDescriptor)
    , refuseAtOnce(Refuse)
{
}

void HttpConnection::Run()
{
    try {
        Serve();
    } catch (const std::exception& e) {
        Report("Помилка з'єднання з " + socket.PeerName() + ": " + e.what());
    } catch (...) {
        Report("Помилка з'єднання з " + socket.PeerName() + ": невідомий виняток");
    }
    std::lock_guard lock(phaseMutex);
    phase = Phase::Closed;
    socket.Close();
}

bool HttpConnection::GiveWay()
{
    std::lock_guard lock(phaseMutex);
    if (phase != Phase::WaitingForClient)
        return false;
    phase = Phase::GaveWay;
    // Ends the wait at once: the socket reads as closed from now on. The reply can still be sent.
    ::shutdown(socket.Descriptor(), SHUT_RD);
    return true;
}

bool HttpConnection::Enter(Phase From, Phase To)
{
    std::lock_guard lock(phaseMutex);
    if (phase != From)
        return false;
    phase = To;
    return true;
}

bool HttpConnection::GaveWay()
{
    std::lock_guard lock(phaseMutex);
    return phase == Phase::GaveWay;
}

std::string HttpConnection::GaveWayText() const
{
    return "З'єднання з " + socket.PeerName() + " закрито заради нового: з'єднань уже "
        + std::to_string(options.MaxConnections) + ", а це найдовше чекало на клієнта";
}

// What reading one request takes: the connection's stream, the bytes read ahead and Beast's parser.
struct HttpConnection::Reading {
    Reading(const AcceptedSocket& Socket, int StopDescriptor)
        : Stream(Socket.Descriptor(), StopDescriptor)
    {
    }
    DeadlineStream Stream;
    boost::beast::flat_buffer Buffer;
    requesthead::Parser Parser;
};

void HttpConnection::Serve()
{
    Reading reading(socket, stopDescriptor);
    if (refuseAtOnce) {
        Refuse(reading.Stream,
            "З'єднання з " + socket.PeerName() + " відхилено: з'єднань уже "
                + std::to_string(options.MaxConnections) + ", і жодне не чекає на клієнта");
        return;
    }
    if (!ReadHeader(reading))
        return;
    if (!Enter(Phase::WaitingForClient, Phase::Working)) {
        Refuse(reading.Stream, GaveWayText());
        return;
    }
    HttpRequest request = TakeRequest(reading);
    HttpResponse response;
    if (!Dispatch(request, response))
        return;
    WriteReply(reading.Stream, response, request.Method == "HEAD");
    // A body left unread (refused, not wanted, or chunked) may still be on its way, and so may one
    // in a coding the parser does not take for a body.
    if (!reading.Parser.is_done() || request.Header("Transfer-Encoding"))
        Linger(reading.Stream);
}

bool HttpConnection::ReadHeader(Reading& From)
{
    // Room for a whole request of the largest kind from the start: Beast reads as much as the room
    // it finds, which would otherwise stay at 512 bytes (30 reads for a body of 15000 bytes).
    From.Buffer.reserve(ReadRoom);
    requesthead::Limit(From.Parser, options.MaxHeaderSize);

    // Until the header is complete the connection holds no request: a stop ends the wait.
    From.Stream.SetDeadline(options.HeaderTimeout, true);
    boost::system::error_code ec;
    http::read_header(From.Stream, From.Buffer, From.Parser, ec);
    if (!ec)
        return true;
    AnswerHeaderFailure(From.Stream, ec);
    return false;
}

void HttpConnection::AnswerHeaderFailure(DeadlineStream& Stream, const boost::system::error_code& Ec)
{
    if (GaveWay()) {
        Refuse(Stream, GaveWayText());
        return;
    }
    if (Ec == http::error::end_of_stream || Ec == boost::asio::error::operation_aborted)
        return; // closed without a byte sent, or the server stops
    if (Ec == boost::asio::error::timed_out) {
        Refuse(Stream,
            "З'єднання з " + socket.PeerName() + " закрито: заголовок запиту не надійшов за "
                + Milliseconds(options.HeaderTimeout));
        return;
    }
    if (!IsHttpError(Ec) || Ec == http::error::partial_message) {
        Report(
            "Клієнт " + socket.PeerName() + " перервав з'єднання до кінця заголовка запиту: " + Ec.message());
        return;
    }
    HttpResponse refusal;
    if (Ec == http::error::header_limit) {
        refusal.StatusCode = 431;
        refusal.ReasonPhrase = "Request Header Fields Too Large";
        Report("Заголовок запиту від " + socket.PeerName() + " довший за "
            + std::to_string(options.MaxHeaderSize) + " байт");
    } else {
        refusal.StatusCode = 400;
        refusal.ReasonPhrase = "Bad Request";
        Report("Неправильний запит від " + socket.PeerName() + ": " + Ec.message());
    }
    Enter(Phase::WaitingForClient, Phase::Working);
    WriteReply(Stream, refusal, false);
    Linger(Stream);
}

HttpRequest HttpConnection::TakeRequest(Reading& From)
{
    HttpRequest request;
    requesthead::Take(From.Parser, request);
    request.BodyLimit = options.MaxBodySize;
    request.PeerAddress = socket.PeerAddress;
    request.PeerPort = socket.PeerPort;
    request.LocalAddress = socket.LocalAddress;
    request.LocalPort = socket.LocalPort;
    const bool expectsContinue
        = request.Version >= 11 && EqualNoCase(request.Header("Expect").value_or(""), "100-continue");
    request.BodyReader = [this, &From, expectsContinue](char* Into, std::size_t Length) {
        return ReadBody(From, expectsContinue, Into, Length);
    };
    return request;
}

std::size_t HttpConnection::ReadBody(Reading& From, bool ExpectsContinue, char* Into, std::size_t Length)
{
    boost::system::error_code readError;
    if (ExpectsContinue) {
        From.Stream.SetDeadline(options.WriteTimeout, false);
        static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
        boost::asio::write(From.Stream, boost::asio::buffer(goOn.data(), goOn.size()), readError);
        if (readError)
            throw HttpConnectionLost(
                "Клієнт " + socket.PeerName() + " не прийняв \"100 Continue\": " + readError.message());
    }
    // Waiting for the body, the connection may give way, and a stop ends the wait.
    Enter(Phase::Working, Phase::WaitingForClient);
    From.Stream.SetDeadline(options.BodyTimeout, true);
    // A chunk announced larger than the room left is refused as soon as its size line arrives, not
    // after its bytes were waited for.
    if (From.Parser.chunked())
        From.Parser.body_limit(Length);
    auto& body = From.Parser.get().body();
    body.data = Into;
    body.size = Length;
    body.more = true;
    // A chunked body fills the room chunk by chunk; a full room with the body not yet at its end
    // means a body longer than the room (one more byte is looked for to tell the two apart).
    char beyond = 0;
    for (;;) {
        http::read(From.Stream, From.Buffer, From.Parser, readError);
        if (readError == http::error::need_buffer)
            readError = {};
        if (readError || From.Parser.is_done() || !From.Parser.chunked() || body.data == &beyond + 1)
            break;
        if (body.size == 0) {
            body.data = &beyond;
            body.size = 1;
        }
    }
    const bool gaveWay = !Enter(Phase::WaitingForClient, Phase::Working);
    const bool tooLong = body.data == &beyond + 1;
    if (!readError && From.Parser.is_done() && !tooLong)
        return Length - (body.data == &beyond ? 0 : body.size);
    if (tooLong || readError == http::error::body_limit || (!readError && From.Parser.chunked()))
        throw std::length_error("Тіло запиту більше за " + std::to_string(Length) + " байт");
    if (gaveWay)
        throw HttpConnectionLost(GaveWayText());
    if (readError == boost::asio::error::operation_aborted)
        throw HttpConnectionLost("З'єднання з " + socket.PeerName() + " закрито: сервер зупиняється");
    if (readError == boost::asio::error::timed_out)
        throw HttpConnectionLost("З'єднання з " + socket.PeerName() + " закрито: тіло запиту не надійшло за "
            + Milliseconds(options.BodyTimeout));
    throw HttpConnectionLost(
        "Клієнт " + socket.PeerName() + " перервав з'єднання до кінця тіла запиту: " + readError.message());
}

void HttpConnection::Refuse(DeadlineStream& Stream, const std::string& Why)
{
    HttpResponse reply = Unavailable();
    try {
        events.IntakeFailed(Why, reply);
    } catch (const std::exception& e) {
        Report(std::string("Помилка в обробці відмови: ") + e.what());
        reply = Unavailable();
    } catch (...) {
        Report("Помилка в обробці відмови: невідомий виняток");
        reply = Unavailable();
    }
    {
        std::lock_guard lock(phaseMutex);
        if (phase == Phase::WaitingForClient)
            phase = Phase::Working;
    }
    WriteReply(Stream, reply, false);
    Linger(Stream);
}

bool HttpConnection::Dispatch(HttpRequest& Request, HttpResponse& Response)
{
    const bool getLike = Request.Method == "GET" || Request.Method == "HEAD" || Request.Method == "POST";
    std::string failure;
    try {
        if (getLike)
            events.CommandGet(Request, Response);
        else
            events.CommandOther(Request, Response);
        return true;
    } catch (const HttpConnectionLost& e) {
        Report(e.what());
        return false;
    } catch (const std::exception& e) {
        failure = e.what();
    } catch (...) {
        failure = "Невідомий виняток";
    }

    Response = ServerError();
    try {
        events.CommandError(Request, Response, failure);
        return true;
    } catch (const HttpConnectionLost& e) {
        Report(e.what());
        return false;
    } catch (const std::exception& e) {
        Report(std::string("Помилка в обробці винятку запиту: ") + e.what());
    } catch (...) {
        Report("Помилка в обробці винятку запиту: невідомий виняток");
    }
    Response = ServerError();
    return true;
}

void HttpConnection::WriteReply(DeadlineStream& Stream, const HttpResponse& Reply, bool HeadersOnly)
{
    const HttpResponse* chosen = &Reply;
    HttpResponse fallback;
    if (Reply.StatusCode < 100 || Reply.StatusCode > 999) {
        Report("Неприпустимий код відповіді " + std::to_string(Reply.StatusCode) + ", надіслано 500");
        fallback = ServerError();
        chosen = &fallback;
    }
    const HttpResponse& response = *chosen;

    http::response<http::string_body> message;
    message.version(11);
    message.result(static_cast<unsigned>(response.StatusCode));
    std::string reason = response.ReasonOnWire();
    message.reason(reason.empty() ? std::string("Unknown") : reason);

    const bool defaultPage = response.UsesDefaultPage();
    std::string body = defaultPage ? response.DefaultPage() : response.Content;
    const std::string contentType
        = defaultPage ? std::string("text/html; charset=utf-8") : response.ContentType;

    message.set(http::field::connection, "close");
    std::vector<std::pair<std::string, std::string>> fields;
    if (!contentType.empty())
        fields.emplace_back("Content-Type", contentType);
    if (!response.ContentEncoding.empty())
        fields.emplace_back("Content-Encoding", response.ContentEncoding);
    fields.insert(fields.end(), response.Headers.begin(), response.Headers.end());
    for (const auto& [name, value] : fields) {
        if (IsServerField(name))
            continue;
        if (!IsFieldName(name) || !IsFieldValue(value)) {
            Report("Поле заголовка відповіді з неприпустимими знаками пропущено");
            continue;
        }
        message.insert(name, value);
    }
    message.set(http::field::content_length, std::to_string(body.size()));
    if (!HeadersOnly)
        message.body() = std::move(body);

    Stream.SetDeadline(options.WriteTimeout, false);
    boost::system::error_code ec;
    http::write(Stream, message, ec);
    if (ec == boost::asio::error::timed_out)
        Report(
            "Клієнт " + socket.PeerName() + " не прийняв відповідь за " + Milliseconds(options.WriteTimeout));
    else if (ec)
        Report("Не вдалося надіслати відповідь клієнту " + socket.PeerName() + ": " + ec.message());
}

void HttpConnection::Linger(DeadlineStream& Stream)
{
    // Closing a socket with unread bytes resets the connection, and the client may then lose the
    // reply. The reply is sent and our side shut; what the client still sends is dropped until it
    // closes too, for a short time.
    if (::shutdown(socket.Descriptor(), SHUT_WR) != 0)
        return;
    boost::system::error_code ec;
    // Only waiting for the client: a newer connection may take the place.
    Enter(Phase::Working, Phase::WaitingForClient);
    Stream.SetDeadline(options.LingerTimeout, true);
    std::array<char, 8192> scratch;
    std::size_t dropped = 0;
    while (dropped < MaxLingerBytes) {
        dropped += Stream.read_some(boost::asio::buffer(scratch), ec);
        if (ec)
            break;
    }
}

void HttpConnection::Report(const std::string& Message) noexcept
{
    try {
        events.Exception(Message);
    } catch (...) {
        // Nothing to tell it to: the owner's own report failed.
    }
}
