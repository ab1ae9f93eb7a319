#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Thrown by HttpRequest::ReadBody when the body cannot be read: the client stopped sending before
// the whole body arrived within the body time-out, or closed the connection. The server closes such
// a connection without a reply and reports the message through the Exception event; the
// CommandError event does not see it.
class HttpConnectionLost : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One request as the server hands it to the events: the request line and the header, read before
// the body. The body is read only when the handler asks for it (ReadBody), so that a handler can
// refuse a body that is too large without waiting for it.
//
// A request lives for its event only: the server's BodyReader reads from the connection, which
// is gone afterwards.
//
// Target and Query hold the query string, which carries the caller's password: never write them to
// the journal or to an error text. Path is safe to write.
class HttpRequest {
public:
    // The method of the request line in upper case ("post" arrives as "POST").
    std::string Method;
    // The method exactly as sent.
    std::string MethodAsSent;
    // The request target exactly as sent, query included.
    std::string Target;
    // The path of the target with its percent escapes decoded into bytes (UTF-8 as the caller sent
    // it); "+" stays "+". An escape that is not two hex digits stays as written. A target in
    // absolute form (http://host/path) gives its path.
    std::string Path;
    // What follows the first "?" of the target, as sent (not decoded); empty when there is none.
    std::string Query;
    // The host and port of a target in absolute form (http://host:port/path), as sent; empty for a
    // target in origin form.
    std::string TargetHost;
    // 10 for HTTP/1.0, 11 for HTTP/1.1.
    int Version = 11;
    // The header fields in the order sent, names as sent.
    std::vector<std::pair<std::string, std::string>> Headers;
    // The Content-Length header's value; -1 when the request has none (a chunked body included).
    std::int64_t ContentLength = -1;
    // The body comes in chunks (Transfer-Encoding: chunked): its length is known once it is read.
    bool Chunked = false;
    // The largest body ReadBody takes; its buffer is one byte longer and always ends in a zero.
    std::size_t BodyLimit = 50000;
    // Who sent the request: the client's address (no brackets around IPv6) and port.
    std::string PeerAddress;
    std::uint16_t PeerPort = 0;
    // Where the request arrived: the listening address and port.
    std::string LocalAddress;
    std::uint16_t LocalPort = 0;

    // The first header field of that name, compared without regard to letter case.
    std::optional<std::string> Header(std::string_view Name) const;

    // Reads the body of ContentLength bytes, or the whole chunked body, into a zero-filled buffer of
    // BodyLimit + 1 bytes. Does nothing when it was read already. With no positive ContentLength and
    // no chunked body the buffer stays all zeros and Body() is empty. A ContentLength above
    // BodyLimit throws std::length_error without reading; a chunked body throws it as soon as a
    // chunk's size line announces more than the room left. Throws HttpConnectionLost when the body does not
    // arrive. A client that asked "Expect: 100-continue" is told to go on first.
    void ReadBody();

    bool BodyWasRead() const { return bodyRead; }
    // The bytes read, zero bytes included; empty before ReadBody.
    std::string_view Body() const { return { bodyBuffer.data(), bodyLength }; }
    // The whole buffer after ReadBody (BodyLimit + 1 bytes, zeros after the body): data() reads as
    // text up to the body's first zero byte. Empty before ReadBody.
    const std::vector<char>& BodyBuffer() const { return bodyBuffer; }

    // Where ReadBody takes the bytes from. For a body of ContentLength bytes it must fill Into with
    // exactly Length bytes; for a chunked body it reads the whole body into the Length bytes at Into
    // and says how many came, or throws std::length_error when the body is longer. It throws
    // HttpConnectionLost when the body does not arrive. The server sets it; a test of a handler may
    // set its own.
    std::function<std::size_t(char* Into, std::size_t Length)> BodyReader;

private:
    std::vector<char> bodyBuffer;
    std::size_t bodyLength = 0;
    bool bodyRead = false;
};
