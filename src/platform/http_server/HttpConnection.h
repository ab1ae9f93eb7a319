#pragma once

#include "platform/http_server/HttpServer.h"

#include <boost/asio/ip/tcp.hpp>

class DeadlineStream;

#include <string>

// One accepted connection, served on its own thread: reads the header (within the header time-out,
// given up when the server stops), hands the request to the events, writes the reply and closes.
class HttpConnection {
public:
    HttpConnection(boost::asio::ip::tcp::socket Socket, HttpServerEvents& Events,
        const HttpServerOptions& Options, int StopDescriptor);

    // Serves the one request; never throws.
    void Run();

private:
    void Serve();
    // Routes a request to its event; false when the connection was lost while the handler read
    // the body (no reply is then sent).
    bool Dispatch(HttpRequest& Request, HttpResponse& Response);
    void WriteReply(DeadlineStream& Stream, const HttpResponse& Reply, bool HeadersOnly);
    // Shuts our side and drops what the client still sends, for a short time.
    void Linger(DeadlineStream& Stream);
    void Report(const std::string& Message) noexcept;
    std::string PeerName() const;

    boost::asio::ip::tcp::socket socket;
    HttpServerEvents& events;
    const HttpServerOptions& options;
    int stopDescriptor;
    std::string peerAddress;
    unsigned short peerPort = 0;
};
