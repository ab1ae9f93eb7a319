#pragma once

#include "platform/http_server/HttpServerEvents.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct HttpServerOptions {
    // IPv4 and IPv6 address literals to listen on ("127.0.0.1", "::1", "[::1]"). "*", and an empty
    // list, mean every local IPv4 address and every local IPv6 address (the IPv6 socket takes IPv6
    // only, so both can be bound).
    std::vector<std::string> BindAddresses { "127.0.0.1", "::1" };
    // 0: a free port chosen by the system, the same on every address; HttpServer::Port says which.
    std::uint16_t Port = 80;
    // The largest body HttpRequest::ReadBody takes.
    std::size_t MaxBodySize = 50000;
    // A request line and header longer than this get 431 and the connection is closed.
    std::size_t MaxHeaderSize = 16 * 1024;
    // The whole header must arrive within this time of the connection being accepted; a caller on
    // this computer sends it at once, so a slow header is a stalled or hostile client.
    std::chrono::milliseconds HeaderTimeout { 2000 };
    // The body must arrive within this time of ReadBody being called (much longer: a large body from
    // a remote caller may take a while).
    std::chrono::milliseconds BodyTimeout { 20000 };
    // The reply (and a "100 Continue") must be taken by the client within this time.
    std::chrono::milliseconds WriteTimeout { 10000 };
    // After a reply to a request whose body was not read, unread bytes are taken and dropped for at
    // most this long (and at most 1 MiB), so that the client gets the reply before the close.
    std::chrono::milliseconds LingerTimeout { 2000 };
    // At most this many connections are served at a time. At the limit, the oldest connection that
    // waits for its client (for its header, its body, or its close after the reply) gives way to the
    // new one; when none does, the new one gets the IntakeFailed reply. Beyond RefusalReserve more,
    // a new connection is closed at once.
    std::size_t MaxConnections = 100;
    std::size_t RefusalReserve = 16;
    // At most this many connection threads at a time; 0: MaxConnections + RefusalReserve, so that
    // every connection taken in gets a reply. With every thread busy, new connections wait in the
    // system's queue until one is free.
    std::size_t MaxThreads = 0;
    std::size_t ThreadLimit() const { return MaxThreads != 0 ? MaxThreads : MaxConnections + RefusalReserve; }
};

// An HTTP/1.1 server: one thread per connection, one request per connection (keep-alive off). The
// threads are kept for later connections: the one whose turn it is waits on every address, serves
// the connection it accepts on its own thread and hands the turn on, so no request waits for a
// thread to be started. The header is read first and handed to the events; the handler
// reads the body if it wants it (HttpRequest::ReadBody). Stalled clients are cut off by the
// time-outs, and at the connection limit they give way to new connections.
class HttpServer {
public:
    // Events must outlive the server.
    explicit HttpServer(HttpServerEvents& Events, HttpServerOptions Options = {});
    // Stops the server.
    ~HttpServer();
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Listens on every configured address. When one cannot be listened on (an address in use, an
    // address that is not the machine's, no right to the port), ListenException says so, nothing
    // listens and the result is false. An IPv6 address on a machine without IPv6 is skipped with a
    // status text as long as another address is listened on. True at once when already active.
    bool Start();
    // Closes the listeners, drops connections still waiting for their header, waits for every
    // running request to be answered and joins every thread. Safe to call again, and when not
    // started. Not from an event of this server.
    void Stop();

    bool IsActive() const;
    // The port listened on while active (the one the system chose for port 0); 0 when stopped.
    std::uint16_t Port() const;
    // What is listened on while active: "127.0.0.1:8080", "[::1]:8080".
    std::vector<std::string> ListeningAddresses() const;
    // Whether every address listened on is a loopback address (nothing listens beyond this computer).
    // False while stopped.
    bool LoopbackOnly() const;
    // How many connections hold a place now (those that gave way to newer ones not counted).
    std::size_t Connections() const;
    // How many connection threads there are now (never more than the options' ThreadLimit).
    std::size_t Threads() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
