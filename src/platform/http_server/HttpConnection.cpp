#include "platform/http_server/HttpConnection.h"

#include "platform/http_server/DeadlineStream.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>

namespace http = boost::beast::http;

namespace {

// Unread request bytes dropped after a reply, at most.
constexpr std::size_t MaxLingerBytes = 1 << 20;

std::string Milliseconds(std::chrono::milliseconds Time)
{
    return std::to_string(Time.count()) + " мс";
}

std::string UpperAscii(std::string Text)
{
    for (char& c : Text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return Text;
}

bool EqualIgnoringCase(std::string_view A, std::string_view B)
{
    return UpperAscii(std::string(A)) == UpperAscii(std::string(B));
}

int HexValue(char C)
{
    if (C >= '0' && C <= '9')
        return C - '0';
    if (C >= 'a' && C <= 'f')
        return C - 'a' + 10;
    if (C >= 'A' && C <= 'F')
        return C - 'A' + 10;
    return -1;
}

std::string PercentDecoded(std::string_view Text)
{
    std::string out;
    out.reserve(Text.size());
    for (std::size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] == '%' && i + 2 < Text.size() && HexValue(Text[i + 1]) >= 0
            && HexValue(Text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(Text[i + 1]) * 16 + HexValue(Text[i + 2]));
            i += 2;
        } else {
            out += Text[i];
        }
    }
    return out;
}

// Splits a request target into its path (decoded) and its raw query.
void SplitTarget(std::string_view Target, HttpRequest& Request)
{
    std::string_view rest = Target;
    bool absolute = false;
    // Absolute form: http://host:port/path?query.
    if (const auto scheme = rest.find("://");
        !rest.empty() && rest.front() != '/' && scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
        const auto pathStart = rest.find_first_of("/?");
        rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
        absolute = true;
    }
    const auto question = rest.find('?');
    const std::string_view path = rest.substr(0, question);
    Request.Path = (absolute && path.empty()) ? std::string("/") : PercentDecoded(path);
    Request.Query
        = question == std::string_view::npos ? std::string() : std::string(rest.substr(question + 1));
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
    return EqualIgnoringCase(Name, "Connection") || EqualIgnoringCase(Name, "Content-Length")
        || EqualIgnoringCase(Name, "Transfer-Encoding");
}

bool IsHttpError(const boost::system::error_code& Ec)
{
    return Ec.category() == boost::system::error_code(http::error::bad_method).category();
}

HttpResponse ServerError()
{
    HttpResponse response;
    response.StatusCode = 500;
    response.ReasonPhrase = "Internal Server Error";
    return response;
}

} // namespace

HttpConnection::HttpConnection(boost::asio::ip::tcp::socket Socket, HttpServerEvents& Events,
    const HttpServerOptions& Options, int StopDescriptor)
    : socket(std::move(Socket))
    , events(Events)
    , options(Options)
    , stopDescriptor(StopDescriptor)
{
    boost::system::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    if (!ec) {
        peerAddress = peer.address().to_string();
        peerPort = peer.port();
    }
}

void HttpConnection::Run()
{
    try {
        Serve();
    } catch (const std::exception& e) {
        Report("Помилка з'єднання з " + PeerName() + ": " + e.what());
    } catch (...) {
        Report("Помилка з'єднання з " + PeerName() + ": невідомий виняток");
    }
    boost::system::error_code ignored;
    socket.close(ignored);
}

void HttpConnection::Serve()
{
    DeadlineStream stream(socket, stopDescriptor);
    boost::beast::flat_buffer buffer;
    http::request_parser<http::buffer_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(options.MaxHeaderSize, std::numeric_limits<std::uint32_t>::max())));
    // The body's size is the handler's to judge: a Content-Length of any size must reach it (an
    // empty limit would do, but Beast 1.74 takes it for a limit of nothing).
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());

    // Until the header is complete the connection holds no request: a stop ends the wait.
    stream.SetDeadline(options.HeaderTimeout, true);
    boost::system::error_code ec;
    http::read_header(stream, buffer, parser, ec);
    if (ec) {
        if (ec == http::error::end_of_stream || ec == boost::asio::error::operation_aborted)
            return; // closed without a byte sent, or the server stops
        if (ec == boost::asio::error::timed_out) {
            Report("З'єднання з " + PeerName() + " закрито: заголовок запиту не надійшов за "
                + Milliseconds(options.HeaderTimeout));
            return;
        }
        if (!IsHttpError(ec) || ec == http::error::partial_message) {
            Report("Клієнт " + PeerName() + " перервав з'єднання до кінця заголовка запиту: " + ec.message());
            return;
        }
        HttpResponse refusal;
        if (ec == http::error::header_limit) {
            refusal.StatusCode = 431;
            refusal.ReasonPhrase = "Request Header Fields Too Large";
            Report("Заголовок запиту від " + PeerName() + " довший за "
                + std::to_string(options.MaxHeaderSize) + " байт");
        } else {
            refusal.StatusCode = 400;
            refusal.ReasonPhrase = "Bad Request";
            Report("Неправильний запит від " + PeerName() + ": " + ec.message());
        }
        WriteReply(stream, refusal, false);
        Linger(stream);
        return;
    }

    auto& message = parser.get();
    HttpRequest request;
    request.Method = UpperAscii(std::string(message.method_string()));
    request.Target = std::string(message.target());
    SplitTarget(request.Target, request);
    request.Version = static_cast<int>(message.version());
    for (const auto& field : message)
        request.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    if (const auto length = parser.content_length())
        request.ContentLength = static_cast<std::int64_t>(std::min<std::uint64_t>(
            *length, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
    request.BodyLimit = options.MaxBodySize;
    request.PeerAddress = peerAddress;
    request.PeerPort = peerPort;
    {
        boost::system::error_code local;
        const auto here = socket.local_endpoint(local);
        if (!local) {
            request.LocalAddress = here.address().to_string();
            request.LocalPort = here.port();
        }
    }
    const bool expectsContinue
        = request.Version >= 11 && EqualIgnoringCase(request.Header("Expect").value_or(""), "100-continue");

    request.BodyReader = [&](char* Into, std::size_t Length) {
        boost::system::error_code readError;
        if (expectsContinue) {
            stream.SetDeadline(options.WriteTimeout, false);
            static constexpr std::string_view goOn = "HTTP/1.1 100 Continue\r\n\r\n";
            boost::asio::write(stream, boost::asio::buffer(goOn.data(), goOn.size()), readError);
            if (readError)
                throw HttpConnectionLost(
                    "Клієнт " + PeerName() + " не прийняв \"100 Continue\": " + readError.message());
        }
        stream.SetDeadline(options.BodyTimeout, false);
        auto& body = parser.get().body();
        body.data = Into;
        body.size = Length;
        body.more = true;
        http::read(stream, buffer, parser, readError);
        if (readError == http::error::need_buffer)
            readError = {};
        if (readError == boost::asio::error::timed_out)
            throw HttpConnectionLost("З'єднання з " + PeerName() + " закрито: тіло запиту не надійшло за "
                + Milliseconds(options.BodyTimeout));
        if (readError || !parser.is_done())
            throw HttpConnectionLost(
                "Клієнт " + PeerName() + " перервав з'єднання до кінця тіла запиту: " + readError.message());
    };

    HttpResponse response;
    if (!Dispatch(request, response))
        return;
    WriteReply(stream, response, request.Method == "HEAD");
    // A body left unread (refused, not wanted, or chunked) may still be on its way.
    if (!parser.is_done())
        Linger(stream);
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
        Report("Клієнт " + PeerName() + " не прийняв відповідь за " + Milliseconds(options.WriteTimeout));
    else if (ec)
        Report("Не вдалося надіслати відповідь клієнту " + PeerName() + ": " + ec.message());
}

void HttpConnection::Linger(DeadlineStream& Stream)
{
    // Closing a socket with unread bytes resets the connection, and the client may then lose the
    // reply. The reply is sent and our side shut; what the client still sends is dropped until it
    // closes too, for a short time.
    boost::system::error_code ec;
    socket.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
    if (ec)
        return;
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

std::string HttpConnection::PeerName() const
{
    if (peerAddress.find(':') != std::string::npos)
        return "[" + peerAddress + "]:" + std::to_string(peerPort);
    return peerAddress + ":" + std::to_string(peerPort);
}
