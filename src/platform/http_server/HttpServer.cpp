#include "platform/http_server/HttpServer.h"

#include "platform/http_server/HttpConnection.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <poll.h>
#include <pthread.h>
#include <thread>
#include <unistd.h>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

std::string EndpointName(const tcp::endpoint& Endpoint)
{
    const std::string address = Endpoint.address().to_string();
    if (Endpoint.address().is_v6())
        return "[" + address + "]:" + std::to_string(Endpoint.port());
    return address + ":" + std::to_string(Endpoint.port());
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
    void Stop();
    // Stop with the lock on stateMutex held; Tell: report the stop as a status text.
    void StopLocked(bool Tell);
    // A worker's life: it takes its turn at accepting, hands the turn on, serves the connection it
    // accepted, and waits for its next turn.
    void Work(Worker& Self);
    // Waits on every listener for the next connection; nothing when the server stops.
    std::optional<tcp::socket> AcceptOne();
    void Serve(tcp::socket Socket);
    // Starts a worker; with the lock on poolMutex held. False when no thread could be started.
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

    // Worker threads, reused from connection to connection: one serves one connection at a time, and
    // the one whose turn it is accepts the next. The acceptor serves what it accepted itself, so no
    // request waits for a thread to be started or woken.
    std::mutex poolMutex;
    std::condition_variable poolChanged;
    std::list<std::unique_ptr<Worker>> workers;
    bool accepting = false; // a worker waits on the listeners
    int idleWorkers = 0; // workers waiting for their turn
    bool stopping = false;

    std::mutex connectionMutex;
    std::list<HttpConnection*> connections; // being served, oldest first
};

namespace {
// Workers kept waiting for a turn beyond the one that accepts; more end when they finish.
constexpr int MaxIdleWorkers = 4;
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
    std::vector<std::unique_ptr<Listener>> opened;
    for (const auto& address : addresses) {
        auto listener = std::make_unique<Listener>(io);
        const tcp::endpoint endpoint(address, chosenPort);
        boost::system::error_code ec;
        auto& acceptor = listener->Acceptor;
        acceptor.open(endpoint.protocol(), ec);
        if (!ec)
            acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec && address.is_v6())
            acceptor.set_option(asio::ip::v6_only(true), ec);
        if (!ec)
            acceptor.bind(endpoint, ec);
        if (!ec)
            acceptor.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec)
            acceptor.non_blocking(true, ec);
        if (ec && NoIpv6(address, ec)) {
            skipped.push_back(
                "IPv6 недоступний, адресу " + address.to_string() + " пропущено: " + ec.message());
            continue;
        }
        if (ec) {
            const std::string message = "Не вдалося слухати " + EndpointName(endpoint) + ": " + ec.message();
            CallSafely([&] { events.ListenException(message); });
            return false; // the listeners opened so far close with `opened`
        }
        if (chosenPort == 0)
            chosenPort = acceptor.local_endpoint().port();
        listener->Name = EndpointName(acceptor.local_endpoint());
        opened.push_back(std::move(listener));
    }
    if (opened.empty()) {
        const std::string message = "Не вдалося слухати порт " + std::to_string(options.Port)
            + ": жодної доступної адреси" + (skipped.empty() ? std::string() : " (" + skipped.front() + ")");
        CallSafely([&] { events.ListenException(message); });
        return false;
    }

    if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        const std::string message = "Не вдалося запустити сервер: " + std::string(std::strerror(errno));
        CallSafely([&] { events.ListenException(message); });
        return false;
    }
    listeners = std::move(opened);
    {
        std::lock_guard namesLock(namesMutex);
        for (const auto& listener : listeners) {
            names.push_back(listener->Name);
            loopback.push_back(IsLoopback(listener->Acceptor.local_endpoint().address()));
        }
    }
    port = chosenPort;
    active = true;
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
    poolChanged.notify_all();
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
        accepting = false;
        idleWorkers = 0;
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
    for (;;) {
        {
            std::unique_lock lock(poolMutex);
            if (idleWorkers >= MaxIdleWorkers && accepting)
                break;
            ++idleWorkers;
            poolChanged.wait(lock, [this] { return stopping || !accepting; });
            --idleWorkers;
            if (stopping)
                break;
            accepting = true;
        }
        std::optional<tcp::socket> accepted = AcceptOne();
        {
            std::lock_guard lock(poolMutex);
            accepting = false;
            if (!accepted || stopping)
                break;
            // The next connection is accepted by a waiting worker, or by a new one.
            if (idleWorkers > 0)
                poolChanged.notify_one();
            else
                StartWorker();
        }
        Serve(std::move(*accepted));
    }
    Self.Finished = true;
}

std::optional<tcp::socket> HttpServer::Impl::AcceptOne()
{
    std::vector<pollfd> waits;
    for (const auto& listener : listeners)
        waits.push_back({ listener->Acceptor.native_handle(), POLLIN, 0 });
    waits.push_back({ stopPipe[0], POLLIN, 0 });
    for (;;) {
        if (::poll(waits.data(), waits.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            const std::string message = std::string("Помилка очікування з'єднань: ") + std::strerror(errno);
            CallSafely([&] { events.Exception(message); });
            if (WaitOrStop(std::chrono::milliseconds(100)))
                return std::nullopt;
            continue;
        }
        if (waits.back().revents != 0)
            return std::nullopt;
        for (std::size_t i = 0; i + 1 < waits.size(); ++i) {
            if (waits[i].revents == 0)
                continue;
            Listener& where = *listeners[i];
            tcp::socket socket(io);
            boost::system::error_code ec;
            where.Acceptor.accept(socket, ec);
            if (!ec)
                return socket;
            if (ec == asio::error::would_block || ec == asio::error::try_again
                || ec == asio::error::connection_aborted || ec == asio::error::interrupted)
                continue;
            // Out of descriptors and the like: say so, and give the system a moment.
            const std::string message
                = "Не вдалося прийняти з'єднання на " + where.Name + ": " + ec.message();
            CallSafely([&] { events.Exception(message); });
            if (WaitOrStop(std::chrono::milliseconds(100)))
                return std::nullopt;
        }
    }
}

void HttpServer::Impl::Serve(tcp::socket Socket)
{
    std::unique_ptr<HttpConnection> connection;
    {
        std::lock_guard lock(connectionMutex);
        // Connections that gave way are on their way out and hold their thread only while their
        // short reply goes out; they do not count against the limits.
        const auto held = static_cast<std::size_t>(std::count_if(
            connections.begin(), connections.end(), [](HttpConnection* Held) { return !Held->GaveWay(); }));
        if (held >= options.MaxConnections + options.RefusalReserve) {
            boost::system::error_code ec;
            const auto peer = Socket.remote_endpoint(ec);
            const std::string message = "З'єднання з " + (ec ? std::string("?") : EndpointName(peer))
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
