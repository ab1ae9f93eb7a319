#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>

// A client on a plain socket, for requests no library would send. Every wait is bounded.
class RawClient {
public:
    explicit RawClient(std::uint16_t Port, const std::string& Address = "127.0.0.1")
    {
        const bool v6 = Address.find(':') != std::string::npos;
        socketFd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        timeval limit { 5, 0 };
        ::setsockopt(socketFd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(socketFd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        sockaddr_storage address {};
        socklen_t length = 0;
        if (v6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&address);
            in6->sin6_family = AF_INET6;
            in6->sin6_port = htons(Port);
            ::inet_pton(AF_INET6, Address.c_str(), &in6->sin6_addr);
            length = sizeof(sockaddr_in6);
        } else {
            auto* in4 = reinterpret_cast<sockaddr_in*>(&address);
            in4->sin_family = AF_INET;
            in4->sin_port = htons(Port);
            ::inet_pton(AF_INET, Address.c_str(), &in4->sin_addr);
            length = sizeof(sockaddr_in);
        }
        connected = ::connect(socketFd, reinterpret_cast<sockaddr*>(&address), length) == 0;
    }
    ~RawClient() { ::close(socketFd); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Connected() const { return connected; }

    // Whether nothing has arrived and the server has not closed: the connection is still waiting.
    bool Waiting() const
    {
        char byte;
        return ::recv(socketFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) < 0
            && (errno == EAGAIN || errno == EWOULDBLOCK);
    }

    // Whether a reply (or the close) arrives within Time.
    bool ReplyWithin(int Milliseconds) const
    {
        pollfd waiting { socketFd, POLLIN, 0 };
        return ::poll(&waiting, 1, Milliseconds) > 0;
    }

    void Send(std::string_view Bytes)
    {
        while (!Bytes.empty()) {
            const ssize_t sent = ::send(socketFd, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
            if (sent <= 0)
                return;
            Bytes.remove_prefix(static_cast<std::size_t>(sent));
        }
    }

    // Tells the server that nothing more comes.
    void FinishSending() { ::shutdown(socketFd, SHUT_WR); }

    // Reads until the server closes (or 5 s pass without a byte).
    std::string ReadAll()
    {
        std::string data;
        char chunk[4096];
        for (;;) {
            const ssize_t got = ::recv(socketFd, chunk, sizeof chunk, 0);
            if (got <= 0)
                return data;
            data.append(chunk, static_cast<std::size_t>(got));
        }
    }

    // Reads exactly Count bytes, or what came before the connection ended.
    std::string Read(std::size_t Count)
    {
        std::string data;
        char chunk[4096];
        while (data.size() < Count) {
            const ssize_t got = ::recv(socketFd, chunk, std::min(sizeof chunk, Count - data.size()), 0);
            if (got <= 0)
                break;
            data.append(chunk, static_cast<std::size_t>(got));
        }
        return data;
    }

private:
    int socketFd = -1;
    bool connected = false;
};

// A loopback port that nothing listens on right now.
inline std::uint16_t FreeLoopbackPort()
{
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(probe);
    return port;
}
