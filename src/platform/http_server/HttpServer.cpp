#include "platform/http_server/HttpServer.h"

#include "platform/FileDescriptor.h"
#include "platform/http_server/HttpConnection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string EndpointName(const tcp::endpoint& Endpoint)
{
    return EndpointText(Endpoint.address().to_string(), Endpoint.port());
}

// A socket address as the system gave it; nothing when it is not an IP address.
std::optional<tcp::endpoint> EndpointOf(const sockaddr_storage& Address, socklen_t Length)
{
    tcp::endpoint endpoint;
    if ((Address.ss_family != AF_INET && Address.ss_family != AF_INET6) || Length > endpoint.capacity())
        return std::nullopt;
    std::memcpy(endpoint.data(), &Address, Length);
    endpoint.resize(Length);
    return endpoint;
}

// The addresses to listen on; false with Error set for one that is not an address literal.
bool ResolveAddresses(
    const std::vector<std::string>& Names, std::vector<asio::ip::address>& Addresses, std::string& Error)
{
    std::vector<std::string> names = Names;
    if (names.empty())
        names.emplace_back("*");
    for (std::string name : names) {
        std::vector<asio::ip::address> found;
        if (name == "*") {
            found = { asio::ip::address_v4::any(), asio::ip::address_v6::any() };
        } else {
            if (name.size() >= 2 && name.front() == '[' && name.back() == ']')
                name = name.substr(1, name.size() - 2);
            boost::system::error_code ec;
            const auto address = asio::ip::make_address(name, ec);
            if (ec) {
                Error = "Неправильна адреса для прослуховування: \"" + name + "\"";
                return false;
            }
            found = { address };
        }
        for (const auto& address : found) {
            if (std::find(Addresses.begin(), Addresses.end(), address) == Addresses.end())
                Addresses.push_back(address);
        }
    }
    return true;
}

bool IsLoopback(const asio::ip::address& Address)
{
    if (Address.is_v6() && Address.to_v6().is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, Address.to_v6()).is_loopback();
    return Address.is_loopback();
}

// Whether a failure to listen on an IPv6 address means the machine has no IPv6.
bool NoIpv6(const asio::ip::address& Address, const boost::system::error_code& Ec)
{
    return Address.is_v6()
        && (Ec == boost::system::errc::address_family_not_supported
            || Ec == boost::system::errc::address_not_available);
}

// Opens Acceptor, listening without blocking on Endpoint (an IPv6 one for IPv6 alone).
boost::system::error_code Listen(tcp::acceptor& Acceptor, const tcp::endpoint& Endpoint)
{
    boost::system::error_code ec;
    Acceptor.open(Endpoint.protocol(), ec);
    if (!ec)
        Acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec && Endpoint.address().is_v6())
        Acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec)
        Acceptor.bind(Endpoint, ec);
    if (!ec)
        Acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (!ec)
        Acceptor.non_blocking(true, ec);
    return ec;
}

void CallSafely(const std::function<void()>& Call)
{
    try {
        Call();
    } catch (...) {
        // An owner's report that fails has nowhere to go.
    }
}

} // namespace

struct HttpServer::Impl {
    struct Listener {
        explicit Listener(asio::io_context& Io)
            : Acceptor(Io)
        {
        }
        tcp::acceptor Acceptor;
        std::string Name;
        tcp::endpoint Local; // the address it is bound to, which may be the unspecified one
        std::string LocalAddress; // Local's address as text, written once
    };

    struct Worker {
        std::thread Thread;
        std::atomic<bool> Finished { false };
    };

    Impl(HttpServerEvents& Events, HttpServerOptions Options)
        : events(Events)
        , options(std::move(Options))
    {
    }

    bool Start();
    // A listener on each address (those of a machine without IPv6 skipped, with a note in
    // Skipped), on Port, or on the port the system chose for the first when it is 0. False when
    // one fails or none is left, reported as a listen exception.
    bool OpenListeners(const std::vector<asio::ip::address>& Addresses,
        std::vector<std::unique_ptr<Listener>>& Opened, std::uint16_t& Port,
        std::vector<std::string>& Skipped);
    // Makes the listeners the server's, and the server active on Port.
    void Publish(std::vector<std::unique_ptr<Listener>> Opened, std::uint16_t Port);
    void Stop();
    // Stop with the lock on stateMutex held; Tell: report the stop as a status text.
    void StopLocked(bool Tell);
    // A worker's life: it waits for a connection on every listener, serves the one it accepted,
    // and waits again.
    void Work(Worker& Self);
    // A worker's own epoll instance over the listeners and the stop pipe; -1 when none could be made.
    int OpenWaiter();
    // Waits on every listener for the next connection; nothing when the server stops.
    std::optional<AcceptedSocket> AcceptOne(int Waiter);
    AcceptedSocket Accepted(
        const Listener& Where, int Descriptor, const sockaddr_storage& Peer, socklen_t Length);
    void Serve(AcceptedSocket Socket);
    // Starts a worker unless there are as many as the limit allows; with the lock on poolMutex
    // held. False when no thread could be started.
    bool StartWorker();
    bool WaitOrStop(std::chrono::milliseconds Time) const;

    HttpServerEvents& events;
    const HttpServerOptions options;
    asio::io_context io;

    std::mutex stateMutex; // Start and Stop, one at a time
    // Read by the accessors without stateMutex, so that a handler may ask while Stop waits for it.
    std::atomic<bool> active = false;
    std::atomic<std::uint16_t> port = 0;
    mutable std::mutex namesMutex;
    std::vector<std::string> names;
    std::vector<bool> loopback; // for each name: whether it is a loopback address
    std::vector<std::unique_ptr<Listener>> listeners;
    // A pipe that becomes readable when the server stops: listeners and connections waiting for a
    // header poll it beside their socket.
    int stopPipe[2] = { -1, -1 };

    // Worker threads, reused from connection to connection: one serves one connection at a time.
    // Every waiting worker waits on the listeners through an epoll instance of its own, in which
    // the listeners are exclusive: the system wakes one waiting worker for each connection, and that
    // worker serves what it accepted itself, so no request waits for a thread to be started or for
    // one thread to wake another. While a worker serves, at least one other waits.
    mutable std::mutex poolMutex;
    std::list<std::unique_ptr<Worker>> workers;
    int waitingWorkers = 0; // workers waiting for a connection
    bool stopping = false;

    std::mutex connectionMutex;
    std::list<HttpConnection*> connections; // being served, oldest first
};

namespace {
// Workers kept waiting for connections; more end when they finish.
constexpr int MaxWaitingWorkers = 4;
// The stop pipe's mark among a waiter's events; the listeners' are their indexes.
constexpr std::uint32_t StopMark = ~std::uint32_t(0);
} // namespace

bool HttpServer::Impl::Start()
{
    std::lock_guard lock(stateMutex);
    if (active)
        return true;

    std::vector<asio::ip::address> addresses;
    std::string error;
    if (!ResolveAddresses(options.BindAddresses, addresses, error)) {
        CallSafely([&] { events.ListenException(error); });
        return false;
    }
    std::uint16_t chosenPort = options.Port;
    std::vector<std::string> skipped;
    // Until they are published, the listeners opened so far close with `opened` on a failure.
    std::vector<std::unique_ptr<Listener>> opened;
    if (!OpenListeners(addresses, opened, chosenPort, skipped))
        return false;
    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        const std::string message = "Не вдалося запустити сервер: " + std::string(std::strerror(errno));
        CallSafely([&] { events.ListenException(message); });
        return false;
    }
    Publish(std::move(opened), chosenPort);
    bool started = false;
    {
        std::lock_guard poolLock(poolMutex);
        stopping = false;
        started = StartWorker();
    }
    if (!started) {
        StopLocked(false);
        return false;
    }
    for (const auto& text : skipped)
        CallSafely([&] { events.Status(text); });
    for (const auto& listener : listeners)
        CallSafely([&] { events.Status("Сервер приймає з'єднання на " + listener->Name); });
    return true;
}

bool HttpServer::Impl::OpenListeners(const std::vector<asio::ip::address>& Addresses,
    std::vector<std::unique_ptr<Listener>>& Opened, std::uint16_t& Port, std::vector<std::string>& Skipped)
{
    for (const auto& address : Addresses) {
        auto listener = std::make_unique<Listener>(io);
        const tcp::endpoint endpoint(address, Port);
        const boost::system::error_code ec = Listen(listener->Acceptor, endpoint);
        if (ec && NoIpv6(address, ec)) {
            Skipped.push_back(
                "IPv6 недоступний, адресу " + address.to_string() + " пропущено: " + ec.message());
            continue;
        }
        if (ec) {
            const std::string message = "Не вдалося слухати " + EndpointName(endpoint) + ": " + ec.message();
            CallSafely([&] { events.ListenException(message); });
            return false;
        }
        if (Port == 0)
            Port = listener->Acceptor.local_endpoint().port();
        listener->Local = listener->Acceptor.local_endpoint();
        listener->LocalAddress = listener->Local.address().to_string();
        listener->Name = EndpointName(listener->Local);
        Opened.push_back(std::move(listener));
    }
    if (Opened.empty()) {
        const std::string message = "Не вдалося слухати порт " + std::to_string(options.Port)
            + ": жодної доступної адреси" + (Skipped.empty() ? std::string() : " (" + Skipped.front() + ")");
        CallSafely([&] { events.ListenException(message); });
        return false;
    }
    return true;
}

void HttpServer::Impl::Publish(std::vector<std::unique_ptr<Listener>> Opened, std::uint16_t Port)
{
    listeners = std::move(Opened);
    {
        std::lock_guard namesLock(namesMutex);
        for (const auto& listener : listeners) {
            names.push_back(listener->Name);
            loopback.push_back(IsLoopback(listener->Local.address()));
        }
    }
    port = Port;
    active = true;
}

void HttpServer::Impl::Stop()
{
    std::lock_guard lock(stateMutex);
    if (active)
        StopLocked(true);
}

void HttpServer::Impl::StopLocked(bool Tell)
{
    // One byte, never read, keeps the pipe readable for every poll from now on.
    const char stop = 1;
    while (::write(stopPipe[1], &stop, 1) < 0 && errno == EINTR) { }

    // No connection comes in any more. Those waiting for a header give up at once; those with a
    // request are answered first.
    std::list<std::unique_ptr<Worker>> remaining;
    {
        std::lock_guard poolLock(poolMutex);
        stopping = true;
        remaining.swap(workers);
    }
    for (auto& worker : remaining)
        worker->Thread.join();
    remaining.clear();
    for (auto& listener : listeners) {
        boost::system::error_code ignored;
        listener->Acceptor.close(ignored);
    }
    listeners.clear();
    {
        std::lock_guard poolLock(poolMutex);
        waitingWorkers = 0;
    }

    ::close(stopPipe[0]);
    ::close(stopPipe[1]);
    stopPipe[0] = stopPipe[1] = -1;
    active = false;
    port = 0;
    {
        std::lock_guard namesLock(namesMutex);
        names.clear();
        loopback.clear();
    }
    if (Tell)
        CallSafely([&] { events.Status("Сервер зупинено"); });
}

bool HttpServer::Impl::WaitOrStop(std::chrono::milliseconds Time) const
{
    pollfd stopWait { stopPipe[0], POLLIN, 0 };
    return ::poll(&stopWait, 1, static_cast<int>(Time.count())) > 0;
}

bool HttpServer::Impl::StartWorker()
{
    for (auto it = workers.begin(); it != workers.end();) {
        if ((*it)->Finished) {
            (*it)->Thread.join();
            it = workers.erase(it);
        } else {
            ++it;
        }
    }
    // At the limit the busy workers take the next connections as they come free; meanwhile the
    // connections wait in the listening socket's queue.
    if (workers.size() >= options.ThreadLimit())
        return true;
    auto worker = std::make_unique<Worker>();
    try {
        worker->Thread = std::thread([this, self = worker.get()] {
            pthread_setname_np(pthread_self(), "http-connection");
            Work(*self);
        });
    } catch (const std::exception& e) {
        const std::string message = std::string("Не вдалося запустити потік для з'єднань: ") + e.what();
        CallSafely([&] { events.Exception(message); });
        return false;
    }
    workers.push_back(std::move(worker));
    return true;
}

void HttpServer::Impl::Work(Worker& Self)
{
    const FileDescriptor waiter(OpenWaiter());
    for (;;) {
        {
            std::lock_guard lock(poolMutex);
            if (waiter.Get() < 0 || stopping || waitingWorkers >= MaxWaitingWorkers)
                break;
            ++waitingWorkers;
        }
        std::optional<AcceptedSocket> accepted = AcceptOne(waiter.Get());
        {
            std::lock_guard lock(poolMutex);
            --waitingWorkers;
            if (!accepted || stopping)
                break;
            // While this one serves, the next connection is taken by a waiting worker, or a new one.
            if (waitingWorkers == 0)
                StartWorker();
        }
        Serve(std::move(*accepted));
    }
    Self.Finished = true;
}

int HttpServer::Impl::OpenWaiter()
{
    const int waiter = ::epoll_create1(EPOLL_CLOEXEC);
    bool added = waiter >= 0;
    for (std::uint32_t i = 0; added && i < listeners.size(); ++i) {
        epoll_event wanted {};
        wanted.events = EPOLLIN | EPOLLEXCLUSIVE;
        wanted.data.u32 = i;
        const int listening = listeners[i]->Acceptor.native_handle();
        added = ::epoll_ctl(waiter, EPOLL_CTL_ADD, listening, &wanted) == 0;
        if (!added && errno == EINVAL) {
            // A system without exclusive waits wakes every waiting worker; all but one find nothing.
            wanted.events = EPOLLIN;
            added = ::epoll_ctl(waiter, EPOLL_CTL_ADD, listening, &wanted) == 0;
        }
    }
    if (added) {
        epoll_event stop {};
        stop.events = EPOLLIN;
        stop.data.u32 = StopMark;
        added = ::epoll_ctl(waiter, EPOLL_CTL_ADD, stopPipe[0], &stop) == 0;
    }
    if (added)
        return waiter;
    const std::string message = std::string("Не вдалося чекати на з'єднання: ") + std::strerror(errno);
    if (waiter >= 0)
        ::close(waiter);
    CallSafely([&] { events.Exception(message); });
    return -1;
}

std::optional<AcceptedSocket> HttpServer::Impl::AcceptOne(int Waiter)
{
    for (;;) {
        epoll_event ready[4];
        const int count = ::epoll_wait(Waiter, ready, 4, -1);
        if (count < 0) {
            if (errno == EINTR)
                continue;
            const std::string message = std::string("Помилка очікування з'єднань: ") + std::strerror(errno);
            CallSafely([&] { events.Exception(message); });
            if (WaitOrStop(std::chrono::milliseconds(100)))
                return std::nullopt;
            continue;
        }
        if (std::any_of(
                ready, ready + count, [](const epoll_event& Event) { return Event.data.u32 == StopMark; }))
            return std::nullopt;
        for (int i = 0; i < count; ++i) {
            Listener& where = *listeners[ready[i].data.u32];
            sockaddr_storage peer {};
            socklen_t length = sizeof peer;
            const int descriptor = ::accept4(where.Acceptor.native_handle(),
                reinterpret_cast<sockaddr*>(&peer), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (descriptor >= 0)
                return Accepted(where, descriptor, peer, length);
            // Taken by another worker, or gone before it was accepted.
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EINTR
                || errno == EPROTO)
                continue;
            // Out of descriptors and the like: say so, and give the system a moment.
            const std::string message
                = "Не вдалося прийняти з'єднання на " + where.Name + ": " + std::strerror(errno);
            CallSafely([&] { events.Exception(message); });
            if (WaitOrStop(std::chrono::milliseconds(100)))
                return std::nullopt;
        }
    }
}

AcceptedSocket HttpServer::Impl::Accepted(
    const Listener& Where, int Descriptor, const sockaddr_storage& Peer, socklen_t Length)
{
    AcceptedSocket socket(Descriptor);
    if (const auto peer = EndpointOf(Peer, Length)) {
        socket.PeerAddress = peer->address().to_string();
        socket.PeerPort = peer->port();
    }
    // A listener on a given address is reached at that address; one on the unspecified address
    // tells the system's choice only when asked.
    if (!Where.Local.address().is_unspecified()) {
        socket.LocalAddress = Where.LocalAddress;
        socket.LocalPort = Where.Local.port();
        return socket;
    }
    sockaddr_storage here {};
    socklen_t hereLength = sizeof here;
    if (::getsockname(Descriptor, reinterpret_cast<sockaddr*>(&here), &hereLength) == 0) {
        if (const auto local = EndpointOf(here, hereLength)) {
            socket.LocalAddress = local->address().to_string();
            socket.LocalPort = local->port();
        }
    }
    return socket;
}

void HttpServer::Impl::Serve(AcceptedSocket Socket)
{
    std::unique_ptr<HttpConnection> connection;
    {
        std::lock_guard lock(connectionMutex);
        // Connections that gave way are on their way out and hold their thread only while their
        // short reply goes out; they do not count against the limits.
        const auto held = static_cast<std::size_t>(std::count_if(
            connections.begin(), connections.end(), [](HttpConnection* Held) { return !Held->GaveWay(); }));
        if (held >= options.MaxConnections + options.RefusalReserve) {
            const std::string message = "З'єднання з "
                + (Socket.PeerAddress.empty() ? std::string("?") : Socket.PeerName())
                + " закрито без відповіді: з'єднань забагато (" + std::to_string(held) + ")";
            CallSafely([&] { events.Exception(message); });
            return; // the socket closes here
        }
        bool refuse = false;
        if (held >= options.MaxConnections) {
            // A stalled client must not keep a real one out: the oldest connection that only waits
            // for its client gives way.
            refuse = std::none_of(
                connections.begin(), connections.end(), [](HttpConnection* Held) { return Held->GiveWay(); });
        }
        try {
            connection
                = std::make_unique<HttpConnection>(std::move(Socket), events, options, stopPipe[0], refuse);
        } catch (const std::exception& e) {
            const std::string message = std::string("Не вдалося обслужити з'єднання: ") + e.what();
            CallSafely([&] { events.Exception(message); });
            return;
        }
        connections.push_back(connection.get());
    }
    connection->Run();
    std::lock_guard lock(connectionMutex);
    connections.remove(connection.get());
}

HttpServer::HttpServer(HttpServerEvents& Events, HttpServerOptions Options)
    : impl(std::make_unique<Impl>(Events, std::move(Options)))
{
}

HttpServer::~HttpServer()
{
    Stop();
}

bool HttpServer::Start()
{
    return impl->Start();
}

void HttpServer::Stop()
{
    impl->Stop();
}

bool HttpServer::IsActive() const
{
    return impl->active;
}

std::uint16_t HttpServer::Port() const
{
    return impl->port;
}

std::vector<std::string> HttpServer::ListeningAddresses() const
{
    std::lock_guard lock(impl->namesMutex);
    return impl->names;
}

bool HttpServer::LoopbackOnly() const
{
    std::lock_guard lock(impl->namesMutex);
    return !impl->loopback.empty()
        && std::all_of(impl->loopback.begin(), impl->loopback.end(), [](bool Loopback) { return Loopback; });
}

std::size_t HttpServer::Connections() const
{
    std::lock_guard lock(impl->connectionMutex);
    return static_cast<std::size_t>(std::count_if(impl->connections.begin(), impl->connections.end(),
        [](HttpConnection* Held) { return !Held->GaveWay(); }));
}

std::size_t HttpServer::Threads() const
{
    std::lock_guard lock(impl->poolMutex);
    return static_cast<std::size_t>(std::count_if(impl->workers.begin(), impl->workers.end(),
        [](const std::unique_ptr<Impl::Worker>& Worker) { return !Worker->Finished; }));
}
