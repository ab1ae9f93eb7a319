/*
 * Answers time-stamp queries over HTTP from one background thread. The constructor binds, listens
 * and starts Serve, which polls for a client, reads its request, passes the body to the test's
 * callback and sends back the bytes or a 500. The destructor sets a flag that Serve checks between
 * clients, then joins the thread before closing the listener. The flag and the request count are
 * atomics, as both threads use them.
 */
#include "LoopbackTimeStampServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// Returns a bound socket that does not listen yet, with the port the system chose in Port. The
// caller owns the descriptor; on failure it is closed here before the throw.
int BoundLoopbackSocket(int& Port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("cannot bind a loopback socket");
    }
    Port = ntohs(address.sin_port);
    return fd;
}

// False for a timeout and for a poll error alike.
bool WaitReadable(int Fd, int Milliseconds)
{
    pollfd entry { Fd, POLLIN, 0 };
    return ::poll(&entry, 1, Milliseconds) > 0;
}

void SendAll(int Fd, const std::string& Bytes)
{
    std::size_t sent = 0;
    while (sent < Bytes.size()) {
        const ssize_t wrote = ::send(Fd, Bytes.data() + sent, Bytes.size() - sent, MSG_NOSIGNAL);
        if (wrote <= 0)
            return;
        sent += static_cast<std::size_t>(wrote);
    }
}

// The body of one request: the head up to the blank line, then Content-Length bytes. Nothing
// when the client goes away or takes longer than five seconds.
std::optional<std::vector<std::uint8_t>> ReadRequest(int Fd)
{
    std::string bytes;
    char buffer[4096];
    std::size_t headEnd = std::string::npos;
    std::size_t contentLength = 0;
    // Bounds the number of reads, since a client sending a byte at a time would renew the
    // five-second wait with each one.
    for (int rounds = 0; rounds < 1000; ++rounds) {
        if (!WaitReadable(Fd, 5000))
            return std::nullopt;
        const ssize_t got = ::recv(Fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            return std::nullopt;
        bytes.append(buffer, static_cast<std::size_t>(got));
        // The head is parsed once, in the round that completes it; later rounds only wait for more
        // body.
        if (headEnd == std::string::npos && (headEnd = bytes.find("\r\n\r\n")) != std::string::npos) {
            std::string head = bytes.substr(0, headEnd);
            for (char& c : head)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            const std::size_t field = head.find("content-length:");
            if (field == std::string::npos)
                return std::nullopt;
            // 15 is the length of "content-length:". A request without the field, or announcing
            // more than 1048576 bytes, is dropped without an answer.
            contentLength = std::strtoul(head.c_str() + field + 15, nullptr, 10);
            if (contentLength > 1 << 20)
                return std::nullopt;
        }
        // The 4 is the blank line's "\r\n\r\n": with the head ending at 100 and a length of 50,
        // the body is complete at 154 bytes.
        if (headEnd != std::string::npos && bytes.size() >= headEnd + 4 + contentLength)
            return std::vector<std::uint8_t>(bytes.begin() + static_cast<std::ptrdiff_t>(headEnd + 4),
                bytes.begin() + static_cast<std::ptrdiff_t>(headEnd + 4 + contentLength));
    }
    return std::nullopt;
}

} // namespace

LoopbackTimeStampServer::LoopbackTimeStampServer(Answer Reply, int MaxRequests)
    : reply(std::move(Reply))
    , maxRequests(MaxRequests)
{
    listener = BoundLoopbackSocket(port);
    // The destructor does not run when a constructor throws, so the socket is closed here.
    if (::listen(listener, 16) != 0) {
        ::close(listener);
        throw std::runtime_error("cannot listen on a loopback socket");
    }
    thread = std::thread([this] { Serve(); });
}

LoopbackTimeStampServer::~LoopbackTimeStampServer()
{
    stopping = true;
    thread.join();
    ::close(listener);
}

std::string LoopbackTimeStampServer::Url() const
{
    return "http://127.0.0.1:" + std::to_string(port) + "/tsa";
}

std::string LoopbackTimeStampServer::DeadUrl()
{
    // The port comes from a socket that never listened, so connecting is refused unless something
    // else takes the port meanwhile.
    int port = 0;
    ::close(BoundLoopbackSocket(port));
    return "http://127.0.0.1:" + std::to_string(port) + "/tsa";
}

void LoopbackTimeStampServer::Serve()
{
    // Only requests read in full count towards the limit. Once it is reached the thread ends, but
    // the listener stays open until the destructor, so later clients can connect and get no
    // answer.
    while (!stopping && requests < maxRequests) {
        if (!WaitReadable(listener, 100))
            continue;
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        if (const auto query = ReadRequest(connection)) {
            ++requests;
            // Runs on the server's thread, so what the callback shares with the test needs its own
            // synchronisation, and an exception from it would end the process.
            const std::optional<std::vector<std::uint8_t>> answer = reply(*query);
            if (answer) {
                SendAll(connection,
                    "HTTP/1.1 200 OK\r\nContent-Type: application/timestamp-reply\r\nConnection: close\r\n"
                    "Content-Length: "
                        + std::to_string(answer->size()) + "\r\n\r\n"
                        + std::string(answer->begin(), answer->end()));
            } else {
                SendAll(connection,
                    "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
            }
        }
        ::close(connection);
    }
}
