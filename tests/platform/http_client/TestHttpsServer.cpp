/*
 * Serves HTTP/1.1 over TLS on loopback for client tests, recording what arrives and replying as a
 * script says. One thread polls for connections and gives each its own thread, which does the
 * handshake and then loops over head, body, recording, script and reply. A mutex guards the
 * recorded requests and the open descriptors, and one condition variable wakes both waiting tests
 * and delayed answers. To stop, the flag is set and the sockets shut down first, then the accept
 * thread is joined, then the connection threads.
 */
#include "platform/http_client/TestHttpsServer.h"

#include "platform/HeaderText.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <list>
#include <mutex>
#include <set>
#include <thread>

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

using headertext::EqualNoCase;
using headertext::Trim;

// The request line and header fields of a head that ends with an empty line.
RecordedRequest ParseHead(std::string_view Head)
{
    RecordedRequest request;
    std::size_t lineStart = 0;
    bool first = true;
    while (lineStart < Head.size()) {
        std::size_t lineEnd = Head.find("\r\n", lineStart);
        if (lineEnd == std::string_view::npos)
            lineEnd = Head.size();
        const std::string_view line = Head.substr(lineStart, lineEnd - lineStart);
        // When no line end was found this goes past the end of the head and so ends the loop.
        lineStart = lineEnd + 2;
        if (line.empty())
            break;
        if (first) {
            first = false;
            // Splitting at the first and the last space keeps a target with spaces whole: "GET /a
            // b HTTP/1.1" has them at 3 and 8, so Target is "/a b".
            const std::size_t space1 = line.find(' ');
            const std::size_t space2 = line.rfind(' ');
            request.Method = std::string(line.substr(0, space1));
            request.Target = std::string(line.substr(space1 + 1, space2 - space1 - 1));
            request.Version = std::string(line.substr(space2 + 1));
            continue;
        }
        const std::size_t colon = line.find(':');
        if (colon != std::string_view::npos)
            request.Headers.emplace_back(
                std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1))));
    }
    return request;
}

std::string Serialize(const ScriptedAnswer& Answer)
{
    std::string reply = "HTTP/1.1 " + std::to_string(Answer.Status) + " " + Answer.Reason + "\r\n";
    for (const auto& [name, value] : Answer.Headers)
        reply += name + ": " + value + "\r\n";
    const bool chunked = std::any_of(Answer.Headers.begin(), Answer.Headers.end(),
        [](const auto& Header) { return EqualNoCase(Header.first, "Transfer-Encoding"); });
    if (!chunked)
        return reply + "Content-Length: " + std::to_string(Answer.Body.size()) + "\r\n\r\n" + Answer.Body;
    char size[32];
    // Chunk sizes are hexadecimal: 26 bytes are announced as "1a". The body goes out as one chunk,
    // followed by the closing chunk of size 0.
    std::snprintf(size, sizeof size, "%zx", Answer.Body.size());
    return reply + "\r\n" + size + "\r\n" + Answer.Body + "\r\n0\r\n\r\n";
}

} // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view Name) const
{
    for (const auto& [name, value] : Headers) {
        if (EqualNoCase(name, Name))
            return value;
    }
    return std::nullopt;
}

struct TestHttpsServer::Impl {
    Impl(const std::string& CertificateFile, const std::string& KeyFile, Script Answer)
        : tls(asio::ssl::context::tls_server)
        , acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
        , script(std::move(Answer))
    {
        tls.use_certificate_chain_file(CertificateFile);
        tls.use_private_key_file(KeyFile, asio::ssl::context::pem);
        // A client may vanish between poll and accept; a blocking accept would then hang the loop
        // and with it the destructor.
        acceptor.non_blocking(true);
        port = acceptor.local_endpoint().port();
        // Started last, once the port is known and nothing above can throw any more.
        acceptThread = std::thread([this] { AcceptLoop(); });
    }

    ~Impl()
    {
        {
            // Setting the flag under the mutex means a delayed answer cannot miss the wake-up
            // between its check and its wait.
            std::lock_guard lock(mutex);
            stopping = true;
            // Wakes connections blocked in a read; their threads then end.
            for (const int socket : openSockets)
                ::shutdown(socket, SHUT_RDWR);
        }
        changed.notify_all();
        // This thread is the one that adds to connectionThreads, so the list no longer changes
        // once it has ended. The mutex is free by now, as the connection threads need it to
        // finish.
        acceptThread.join();
        for (auto& thread : connectionThreads)
            thread.join();
    }

    void AcceptLoop()
    {
        while (!stopping) {
            // The 50 ms limit bounds how long a stop goes unnoticed.
            pollfd poller { acceptor.native_handle(), POLLIN, 0 };
            if (::poll(&poller, 1, 50) <= 0)
                continue;
            boost::system::error_code ec;
            tcp::socket socket = acceptor.accept(ec);
            if (ec)
                continue;
            // Some systems let an accepted socket inherit the non-blocking mode, while Serve
            // relies on blocking calls.
            socket.non_blocking(false, ec);
            std::lock_guard lock(mutex);
            // Checked again under the lock: a socket added after the destructor's shutdown pass
            // would stay open, and its thread could block the join.
            if (stopping)
                break;
            openSockets.insert(socket.native_handle());
            connectionThreads.emplace_back([this, s = std::move(socket)]() mutable { Serve(std::move(s)); });
        }
    }

    void Serve(tcp::socket Socket)
    {
        // Read before the move, which leaves Socket without a descriptor.
        const int handle = Socket.native_handle();
        {
            asio::ssl::stream<tcp::socket> stream(std::move(Socket), tls);
            ServeRequests(stream);
            // Forgotten before the socket closes, so that the stop never shuts a reused descriptor.
            std::lock_guard lock(mutex);
            openSockets.erase(handle);
        }
    }

    void ServeRequests(asio::ssl::stream<tcp::socket>& Stream)
    {
        boost::system::error_code ec;
        Stream.handshake(asio::ssl::stream_base::server, ec);
        if (ec)
            return;
        std::string buffer;
        while (true) {
            // The read may run past the head; the surplus stays in buffer as the start of the body
            // or of the next request.
            const std::size_t headLength
                = asio::read_until(Stream, asio::dynamic_buffer(buffer), "\r\n\r\n", ec);
            if (ec)
                return;
            RecordedRequest request = ParseHead(std::string_view(buffer).substr(0, headLength));
            buffer.erase(0, headLength);
            std::size_t bodyLength = 0;
            if (auto length = request.Header("Content-Length"))
                bodyLength = std::stoul(*length);
            // With a length of 5 and 2 bytes already buffered, 3 more are read.
            if (buffer.size() < bodyLength)
                asio::read(Stream, asio::dynamic_buffer(buffer),
                    asio::transfer_exactly(bodyLength - buffer.size()), ec);
            if (ec)
                return;
            request.Body = buffer.substr(0, bodyLength);
            buffer.erase(0, bodyLength);

            {
                // Recorded before the script runs, so that a test can see the request while its
                // answer is held back.
                std::lock_guard lock(mutex);
                requests.push_back(request);
            }
            changed.notify_all();
            const ScriptedAnswer answer = script ? script(request) : ScriptedAnswer {};
            if (answer.Delay.count() > 0) {
                std::unique_lock lock(mutex);
                // Waiting releases the mutex, so other connections can go on recording. A true
                // result means the server is stopping, and no reply is sent.
                if (changed.wait_for(lock, answer.Delay, [&] { return stopping.load(); }))
                    return;
            }
            if (answer.CloseWithoutReply)
                return;
            asio::write(Stream, asio::buffer(Serialize(answer)), ec);
            if (ec)
                return;
            // Without this header the connection stays open for the next request.
            const auto connection = request.Header("Connection");
            if (connection && EqualNoCase(*connection, "close"))
                return;
        }
    }

    // Nothing runs this context, as the calls made through it are blocking. It is declared before
    // the acceptor so that it outlives it.
    asio::io_context io;
    asio::ssl::context tls;
    tcp::acceptor acceptor;
    std::uint16_t port = 0;
    const Script script;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    // Atomic because the accept loop also reads it without the mutex.
    std::atomic<bool> stopping = false;
    std::set<int> openSockets;
    std::vector<RecordedRequest> requests;
    std::thread acceptThread;
    std::list<std::thread> connectionThreads;
};

TestHttpsServer::TestHttpsServer(
    const std::string& CertificateFile, const std::string& KeyFile, Script Answer)
    : impl(std::make_unique<Impl>(CertificateFile, KeyFile, std::move(Answer)))
{
}

// Defined here, where Impl is complete, as the unique_ptr needs for deleting it.
TestHttpsServer::~TestHttpsServer() = default;

std::uint16_t TestHttpsServer::Port() const
{
    return impl->port;
}

std::string TestHttpsServer::Url(const std::string& Target) const
{
    return "https://127.0.0.1:" + std::to_string(impl->port) + Target;
}

std::vector<RecordedRequest> TestHttpsServer::Requests() const
{
    std::lock_guard lock(impl->mutex);
    return impl->requests;
}

bool TestHttpsServer::WaitForRequests(std::size_t Count, std::chrono::milliseconds Timeout) const
{
    std::unique_lock lock(impl->mutex);
    // Count is the total since the server started, so requests that came before this call count as
    // well.
    return impl->changed.wait_for(lock, Timeout, [&] { return impl->requests.size() >= Count; });
}
