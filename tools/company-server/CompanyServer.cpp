/*
 * Serves documents for signing over HTTPS with Boost.Asio and Beast: clients poll by serial,
 * receive queued documents and post back signatures or error reports. Start loads the
 * certificates, binds the listener and launches the I/O threads; Accept gives each connection a
 * Session, which reads a request, has Receive record it, has Answer decide the reply, and writes
 * that out. Planned drops and delays are applied in Receive, planned failures and canned replies
 * in Decide, ahead of the real handling. Public methods and I/O threads share the records, the
 * document queue and the fault counters under one mutex, while Start and Stop use a second one.
 * Records survive Stop, so a restarted server goes on with the same queue and history.
 */
#include "CompanyServer.h"

#include "ExchangeText.h"
#include "SignatureCheck.h"
#include "platform/codepage/Cp1251.h"

#include "platform/HeaderText.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace companyserver {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;

namespace {

// These limits are set on the TCP layer of a connection; when one passes, the pending operation
// completes with an error and its handler closes the session.
constexpr std::chrono::seconds HandshakeTimeout { 10 };
constexpr std::chrono::seconds IdleTimeout { 60 }; // between requests on a kept-alive connection
constexpr std::chrono::seconds TransferTimeout { 60 }; // reading a request, writing a reply
constexpr std::chrono::seconds ShutdownTimeout { 2 };
// 64 MiB. A longer body ends the read with an error, so the connection closes without a reply and
// without a request record.
constexpr std::uint64_t MaxRequestBody = 64 * 1024 * 1024;
// Two threads run the same io_context, so handlers of different connections can run at the same
// moment; the strands keep those of one connection apart.
constexpr int IoThreads = 2;

// UTF-8, so it is compared with a report after the body has been converted from CP1251, not with
// the raw bytes.
const std::string ErrorReportPrefix = "Квіллмарк клієнта : ";
const std::string PlainUtf8 = "text/plain; charset=utf-8";

// The decision about a request, free of HTTP types, so that it can be made under the state lock
// and turned into a Beast response later by Respond.
struct Reply {
    int Status = 200;
    std::string Reason; // empty: the standard phrase
    std::string ContentType = PlainUtf8; // empty: none
    std::string Body;
    // Adds the Basic challenge header, which makes a client repeat the request with credentials.
    bool AskForCredentials = false;
};

Reply TextReply(int Status, std::string Body)
{
    Reply reply;
    reply.Status = Status;
    reply.Body = std::move(Body);
    return reply;
}

// Sets the common fields; callers fill Text, Verified and Signer themselves where the event has
// them.
ServerEvent Event(EventKind Kind, std::string Serial, std::string Detail = {})
{
    ServerEvent event;
    event.Kind = Kind;
    event.Serial = std::move(Serial);
    event.Detail = std::move(Detail);
    return event;
}

// Null means the parameter is absent, while a present but empty one gives a pointer to an empty
// string. The pointer leads into the map and lives no longer than the record that holds it.
const std::string* Find(const std::map<std::string, std::string>& Query, const std::string& Name)
{
    const auto found = Query.find(Name);
    return found == Query.end() ? nullptr : &found->second;
}

// No copy is made: the view is valid while the Beast message keeps its bytes, which is why
// OnRequest wraps it in std::string before storing it.
std::string_view View(beast::string_view Text)
{
    return { Text.data(), Text.size() };
}

// HTTP header names ignore case. With a repeated header the first in arrival order wins.
const std::string* FindHeader(const RequestRecord& Record, std::string_view Name)
{
    for (const auto& [name, value] : Record.Headers) {
        if (headertext::EqualNoCase(name, Name))
            return &value;
    }
    return nullptr;
}

// Replies to the client are split into lines, so one stray CR or LF inside a value would shift the
// lines after it.
bool HasLineBreak(const std::string& Text)
{
    return Text.find_first_of("\r\n") != std::string::npos;
}

// Fails by exception with the file's path in the message, so that a bad path or file shows up in
// Start and not at the first handshake.
std::unique_ptr<ssl::context> MakeTlsContext(const std::string& CertFile, const std::string& KeyFile)
{
    auto context = std::make_unique<ssl::context>(ssl::context::tls_server);
    context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3
        | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    boost::system::error_code ec;
    context->use_certificate_chain_file(CertFile, ec);
    if (ec)
        throw std::runtime_error("Не вдалося прочитати сертифікат TLS " + CertFile + ": " + ec.message());
    // Loaded after the certificate: OpenSSL compares the two at this point, so a key that belongs
    // to another certificate is reported here.
    context->use_private_key_file(KeyFile, ssl::context::pem, ec);
    if (ec)
        throw std::runtime_error("Не вдалося прочитати ключ TLS " + KeyFile + ": " + ec.message());
    return context;
}

} // namespace

// Start takes mutex while it holds runMutex. Connection handlers do not take runMutex, and that
// lets Stop hold it while it joins their threads.
struct CompanyServer::Impl {
    struct Session;

    // What happens to a request before it is answered.
    struct Arrival {
        // Answer uses it to write the final status into the record that Receive added.
        std::size_t Index = 0; // of the request's record
        bool Drop = false;
        std::chrono::milliseconds Delay { 0 };
        std::chrono::milliseconds Drip { 0 }; // above 0: the reply goes out one byte at a time
    };

    // idleLines is copied from the options member, not from the moved-from parameter; this works
    // because options is declared earlier and so initialized first.
    explicit Impl(CompanyServerOptions Options)
        : options(std::move(Options))
        , idleLines(options.IdleLines)
    {
    }

    void Start();
    void Stop();
    void Accept();
    void StartSession(tcp::socket Socket);

    // Called from connections.
    // Records the request and says whether it is dropped or delayed.
    Arrival Receive(const RequestRecord& Record);
    Reply Answer(std::size_t Index, const RequestRecord& Record);
    void HandshakeFailed(const std::string& Reason);

    // With the state lock held; the events to tell go into Events.
    Reply Decide(const RequestRecord& Record, std::vector<ServerEvent>& Events);
    Reply Handle(const RequestRecord& Record, std::vector<ServerEvent>& Events);
    Reply PollReply(const std::string& Serial, std::vector<ServerEvent>& Events);
    Reply IdleReply() const;
    void TakeSignature(const std::string& Serial, const std::string& Body, std::vector<ServerEvent>& Events);
    void TakeErrorReport(
        const std::string& Serial, const std::string& Body, std::vector<ServerEvent>& Events);
    bool Authorized(const RequestRecord& Record) const;
    DocumentRecord* AwaitingFrom(const std::string& Serial);

    // Without the state lock.
    void Tell(const std::vector<ServerEvent>& Events);

    // Recorded must be one of the vectors guarded by mutex. They only grow, so a count once
    // reached stays reached: with three requests on record, waiting for three returns true at
    // once. False means the time ran out first.
    template <typename Records>
    bool WaitFor(const Records& Recorded, std::size_t Count, std::chrono::milliseconds Timeout) const
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, Timeout, [&] { return Recorded.size() >= Count; });
    }

    // Constant after construction, so connections read it without a lock.
    const CompanyServerOptions options;

    // State, under mutex.
    mutable std::mutex mutex;
    // Notified after a request is recorded, after it is answered and after a failed handshake,
    // each time with the mutex already released.
    mutable std::condition_variable changed;
    std::set<std::string> registered;
    std::vector<DocumentRecord> documents; // in the order they were queued
    std::uint64_t nextDocumentId = 1;
    std::vector<std::string> idleLines;
    // Used up one per request, first in first out, by requests that pass authorization and are not
    // taken by failCount.
    std::deque<ReplyOverride> overrides;
    // Requests still to be failed. In this counter and the delay, drip and drop ones, UntilCleared
    // is not counted down and lasts until it is replaced or cleared.
    std::size_t failCount = 0;
    int failStatus = 500;
    std::string failReason;
    std::string failBody;
    std::size_t delayCount = 0;
    std::chrono::milliseconds delay { 0 };
    std::size_t dripCount = 0;
    std::chrono::milliseconds drip { 0 };
    std::size_t dropCount = 0;
    // Empty until the first Start builds it from the trust file. TakeSignature uses it without a
    // check, since a request can arrive only after that.
    std::optional<SignatureVerifier> verifier;
    // Entries are appended and not removed, which keeps the index held by a delayed session valid.
    std::vector<RequestRecord> requests;
    std::vector<SignatureRecord> signatures;
    std::vector<ErrorReportRecord> errorReports;
    std::vector<std::string> stopNotices;
    std::size_t failedHandshakes = 0;

    // Atomic because connections read it outside the mutex, when they are accepted and again at
    // each request header.
    std::atomic<bool> untrusted = false;
    // Doubles as the running flag: zero means stopped.
    std::atomic<std::uint16_t> port = 0;
    std::mutex eventMutex; // one event at a time

    // The running machinery, under runMutex.
    std::mutex runMutex;
    // Null while stopped; Start and Stop test it to turn a repeated call into a no-op.
    std::unique_ptr<net::io_context> io;
    std::unique_ptr<tcp::acceptor> acceptor;
    std::unique_ptr<net::steady_timer> acceptRetry;
    std::unique_ptr<ssl::context> trustedContext;
    std::unique_ptr<ssl::context> untrustedContext;
    std::vector<std::thread> threads;
};

// One TLS connection, driven by asynchronous operations on its own strand. Every pending operation
// holds the session; when the server stops, the io_context is destroyed and the session with it.
struct CompanyServer::Impl::Session : std::enable_shared_from_this<Session> {
    // The timer shares the stream's executor, which is the connection's strand, so timer and
    // socket handlers cannot run at the same time. The certificate choice is remembered for the
    // check in OnHeader.
    Session(tcp::socket&& Socket, ssl::context& Context, bool Untrusted, Impl& Server)
        : stream(std::move(Socket), Context)
        , delayTimer(stream.get_executor())
        , madeUntrusted(Untrusted)
        , server(Server)
    {
    }

    // The TCP stream beneath TLS carries the timeout and the socket. A new expires_after replaces
    // the limit set for the previous step.
    beast::tcp_stream& Transport() { return beast::get_lowest_layer(stream); }

    // The handler's shared pointer is what keeps the session alive; once no operation is pending,
    // nothing else holds it and it is destroyed.
    void Run()
    {
        Transport().expires_after(HandshakeTimeout);
        stream.async_handshake(ssl::stream_base::server,
            [self = shared_from_this()](const beast::error_code& Ec) { self->OnHandshake(Ec); });
    }

    void OnHandshake(const beast::error_code& Ec)
    {
        if (Ec) {
            server.HandshakeFailed(Ec.message());
            return Close();
        }
        ReadHeader();
    }

    void ReadHeader()
    {
        // A Beast parser handles a single message, so each request on a kept-alive connection gets
        // a new one. The buffer is kept, because it may already contain the start of the next
        // request.
        parser.emplace();
        parser->body_limit(MaxRequestBody);
        Transport().expires_after(IdleTimeout);
        http::async_read_header(stream, buffer, *parser,
            [self = shared_from_this()](const beast::error_code& Ec, std::size_t) { self->OnHeader(Ec); });
    }

    // The header is read apart from the body so that a stale connection can be closed, or an
    // interim reply sent, before the body is taken in.
    void OnHeader(const beast::error_code& Ec)
    {
        if (Ec)
            return Close();
        // A kept-alive connection made with the other certificate: closed unanswered, so that the
        // client's next connection meets the certificate now served.
        if (server.untrusted != madeUntrusted)
            return Close();
        // Such a client holds its body back until it gets the interim reply; reading on without
        // sending it could leave both sides waiting.
        if (headertext::EqualNoCase(View(parser->get()[http::field::expect]), "100-continue")) {
            // Kept in a member because the asynchronous write reads it until it completes. The 11
            // stands for HTTP/1.1.
            continueReply.emplace(http::status::continue_, 11);
            Transport().expires_after(TransferTimeout);
            http::async_write(stream, *continueReply,
                [self = shared_from_this()](const beast::error_code& WriteEc, std::size_t) {
                    if (WriteEc)
                        return self->Close();
                    self->ReadBody();
                });
            return;
        }
        ReadBody();
    }

    // Goes on with the same parser, which already has the header, until the message is complete.
    void ReadBody()
    {
        Transport().expires_after(TransferTimeout);
        http::async_read(stream, buffer, *parser,
            [self = shared_from_this()](const beast::error_code& Ec, std::size_t) { self->OnRequest(Ec); });
    }

    // Copies the request into a plain record that outlives the parser's message and can be stored
    // and decided on without Beast types.
    void OnRequest(const beast::error_code& Ec)
    {
        if (Ec)
            return Close();
        const auto& request = parser->get();
        record = RequestRecord();
        record.Method = std::string(View(request.method_string()));
        record.Target = std::string(View(request.target()));
        ParsedTarget target = ParseTarget(record.Target);
        record.Path = std::move(target.Path);
        record.Query = std::move(target.Query);
        for (const auto& field : request)
            record.Headers.emplace_back(
                std::string(View(field.name_string())), std::string(View(field.value())));
        record.HadAuthorization = request.find(http::field::authorization) != request.end();
        record.Body = request.body();
        // Either side can end the connection after this reply: the server by its option, the
        // client by its version or Connection header.
        keepAlive = server.options.KeepAlive && request.keep_alive();

        // The request is on record before any delay, so a waiting caller sees it while its reply
        // is still held back.
        const Arrival arrival = server.Receive(record);
        recordIndex = arrival.Index;
        drip = arrival.Drip;
        // Closed with no HTTP reply and no TLS shutdown, which the client sees as a broken
        // connection.
        if (arrival.Drop)
            return Close();
        // The reply is decided after the wait, not before it: a document queued during the delay
        // can still go out in this reply.
        if (arrival.Delay.count() > 0) {
            delayTimer.expires_after(arrival.Delay);
            delayTimer.async_wait([self = shared_from_this()](const beast::error_code& WaitEc) {
                if (WaitEc)
                    return self->Close();
                self->Respond();
            });
            return;
        }
        Respond();
    }

    // Runs on the strand, straight from OnRequest or from the delay timer, and ends in either a
    // whole write or a dripped one.
    void Respond()
    {
        const Reply reply = server.Answer(recordIndex, record);
        response.emplace();
        response->version(11);
        // Passed as a number so that codes without a name in Beast can be sent too.
        response->result(static_cast<unsigned>(reply.Status));
        // Left unset when empty, and Beast then writes the standard phrase for the status.
        if (!reply.Reason.empty())
            response->reason(reply.Reason);
        if (!reply.ContentType.empty())
            response->set(http::field::content_type, reply.ContentType);
        if (reply.AskForCredentials)
            response->set(http::field::www_authenticate, "Basic realm=\"Quillmark\"");
        response->keep_alive(keepAlive);
        response->body() = reply.Body;
        // Works out Content-Length from the body, so it has to follow the body's assignment.
        response->prepare_payload();
        // The complete message, header included, is turned into text first, so the slow delivery
        // covers the status line and headers as well.
        if (drip.count() > 0) {
            std::ostringstream text;
            text << *response;
            dripping = text.str();
            return DripByte(0);
        }
        Transport().expires_after(TransferTimeout);
        http::async_write(stream, *response,
            [self = shared_from_this()](const beast::error_code& Ec, std::size_t) { self->OnWritten(Ec); });
    }

    // Writes the reply's byte At, waits, and goes on with the next.
    void DripByte(std::size_t At)
    {
        // There is a wait after the last byte too: 100 bytes at 20 ms make 100 waits, about two
        // seconds, before the reply counts as written.
        if (At >= dripping.size())
            return OnWritten({});
        // Renewed for each byte, so the limit bounds a single write and not the whole dripped
        // reply.
        Transport().expires_after(TransferTimeout);
        net::async_write(stream, net::buffer(dripping.data() + At, 1),
            [self = shared_from_this(), At](const beast::error_code& Ec, std::size_t) {
                if (Ec)
                    return self->Close();
                self->delayTimer.expires_after(self->drip);
                self->delayTimer.async_wait([self, At](const beast::error_code& WaitEc) {
                    if (WaitEc)
                        return self->Close();
                    self->DripByte(At + 1);
                });
            });
    }

    // Closes the loop for a kept-alive connection by waiting for the next header; otherwise it
    // says goodbye in TLS before the socket closes.
    void OnWritten(const beast::error_code& Ec)
    {
        if (Ec)
            return Close();
        if (keepAlive)
            return ReadHeader();
        // A client that does not answer the TLS close is waited for only this long.
        Transport().expires_after(ShutdownTimeout);
        stream.async_shutdown([self = shared_from_this()](const beast::error_code&) { self->Close(); });
    }

    // Errors are ignored because the peer may already have closed the socket. Nothing is sent at
    // the TLS level here; OnWritten does that first when a connection ends in the normal way.
    void Close()
    {
        beast::error_code ignored;
        Transport().socket().shutdown(tcp::socket::shutdown_both, ignored);
        Transport().close();
    }

    beast::ssl_stream<beast::tcp_stream> stream;
    beast::flat_buffer buffer;
    std::optional<http::request_parser<http::string_body>> parser;
    std::optional<http::response<http::empty_body>> continueReply;
    // A member for the same reason as continueReply: the write refers to it until its handler
    // runs.
    std::optional<http::response<http::string_body>> response;
    net::steady_timer delayTimer;
    std::chrono::milliseconds drip { 0 };
    std::string dripping; // the whole reply as it goes on the wire
    RequestRecord record;
    std::size_t recordIndex = 0;
    bool keepAlive = false;
    const bool madeUntrusted;
    Impl& server;
};

// Whatever can fail on bad options is built in local variables first, and the members that mark
// the server as running are set once the port is listening. An exception before that leaves it
// stopped.
void CompanyServer::Impl::Start()
{
    std::lock_guard runLock(runMutex);
    if (io)
        return;

    if (options.Tls.CertFile.empty() || options.Tls.KeyFile.empty())
        throw std::runtime_error("Не вказано сертифікат і ключ TLS сервера");
    auto trusted = MakeTlsContext(options.Tls.CertFile, options.Tls.KeyFile);
    std::unique_ptr<ssl::context> impostor;
    // The second certificate is optional; without it, connections made in untrusted mode are
    // closed straight after being accepted.
    if (!options.Tls.UntrustedCertFile.empty())
        impostor = MakeTlsContext(options.Tls.UntrustedCertFile, options.Tls.UntrustedKeyFile);
    SignatureVerifier signatureVerifier(options.SignatureTrustFile);

    boost::system::error_code ec;
    const net::ip::address address = net::ip::make_address(options.BindAddress, ec);
    if (ec)
        throw std::runtime_error("Неправильна адреса для прослуховування: \"" + options.BindAddress + "\"");
    const tcp::endpoint endpoint(address, options.Port);
    auto newIo = std::make_unique<net::io_context>(IoThreads);
    auto newAcceptor = std::make_unique<tcp::acceptor>(*newIo);
    newAcceptor->open(endpoint.protocol(), ec);
    // Each step runs only if the one before succeeded, so ec still holds the first failure when it
    // is reported below. Address reuse lets a restart on POSIX systems bind the same port while
    // old connections linger.
    if (!ec)
        newAcceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        newAcceptor->bind(endpoint, ec);
    if (!ec)
        newAcceptor->listen(net::socket_base::max_listen_connections, ec);
    if (ec) {
        throw std::runtime_error("Не вдалося слухати " + options.BindAddress + ":"
            + std::to_string(options.Port) + ": " + ec.message());
    }

    {
        std::lock_guard lock(mutex);
        verifier.emplace(std::move(signatureVerifier));
    }
    // Read back from the socket because with port 0 in the options the system picks a free one,
    // and callers need the real number.
    port = newAcceptor->local_endpoint().port();
    trustedContext = std::move(trusted);
    untrustedContext = std::move(impostor);
    acceptRetry = std::make_unique<net::steady_timer>(*newIo);
    acceptor = std::move(newAcceptor);
    io = std::move(newIo);
    // Must come before the threads: io->run() returns at once when no work is pending, and the
    // threads would then end before the first connection.
    Accept();
    try {
        for (int i = 0; i < IoThreads; ++i) {
            // run() may be called again after an exception without a restart. A normal return,
            // after Stop or when no work is left, ends the thread.
            threads.emplace_back([this] {
                for (;;) {
                    try {
                        io->run();
                        return;
                    } catch (...) {
                        // A handler that threw loses its connection; the rest go on.
                    }
                }
            });
        }
    } catch (const std::system_error& error) {
        // If the second thread cannot be created, the first is already running. It has to be
        // joined before the vector is cleared, since destroying a joinable thread ends the
        // process.
        io->stop();
        for (auto& thread : threads)
            thread.join();
        threads.clear();
        acceptor.reset();
        acceptRetry.reset();
        io.reset();
        port = 0;
        throw std::runtime_error(std::string("Не вдалося запустити потоки сервера: ") + error.what());
    }
}

// Blocks until handlers in progress return. Replies not yet written are lost, while requests,
// documents and signatures stay readable.
void CompanyServer::Impl::Stop()
{
    std::lock_guard runLock(runMutex);
    if (!io)
        return;
    // After stop and join no handler is running, so the objects they use can be destroyed without
    // a lock.
    io->stop();
    for (auto& thread : threads)
        thread.join();
    threads.clear();
    // The listener goes first; the io_context then destroys the handlers it still holds, and with
    // them the connections, their sockets and their timers.
    acceptor.reset();
    acceptRetry.reset();
    io.reset();
    // The contexts go after the sessions that were created from them.
    trustedContext.reset();
    untrustedContext.reset();
    port = 0;
}

// One accept is pending at a time and the next is started from its handler. The strand becomes the
// new socket's executor, so the whole session inherits it.
void CompanyServer::Impl::Accept()
{
    acceptor->async_accept(net::make_strand(*io), [this](const beast::error_code& Ec, tcp::socket Socket) {
        // The listener is being closed; starting another accept would go on using it.
        if (Ec == net::error::operation_aborted)
            return;
        if (Ec) {
            // Out of descriptors and the like: try again in a moment rather than spin.
            acceptRetry->expires_after(std::chrono::milliseconds(50));
            acceptRetry->async_wait([this](const beast::error_code& WaitEc) {
                if (!WaitEc)
                    Accept();
            });
            return;
        }
        // Replies go out as soon as they are written, not held back for the client's ACK.
        beast::error_code ignored;
        Socket.set_option(tcp::no_delay(true), ignored);
        StartSession(std::move(Socket));
        Accept();
    });
}

void CompanyServer::Impl::StartSession(tcp::socket Socket)
{
    // Read once, so that the context and the session's own note of it agree even if the switch is
    // flipped meanwhile.
    const bool impostor = untrusted;
    ssl::context* context = impostor ? untrustedContext.get() : trustedContext.get();
    if (context == nullptr)
        return; // no untrusted certificate to serve: the connection closes at once
    auto session = std::make_shared<Session>(std::move(Socket), *context, impostor, *this);
    // The accept handler is not on the connection's strand, so the first step is passed to it.
    net::dispatch(session->stream.get_executor(), [session] { session->Run(); });
}

// Picks the planned faults that act before or during delivery. A drop goes first and leaves the
// other counters alone: with one drop and one delay planned, the first request is dropped and the
// second delayed. Delay and drip can apply to the same request.
CompanyServer::Impl::Arrival CompanyServer::Impl::Receive(const RequestRecord& Record)
{
    Arrival arrival;
    ServerEvent dropped;
    {
        std::lock_guard lock(mutex);
        arrival.Index = requests.size();
        requests.push_back(Record);
        if (dropCount > 0) {
            if (dropCount != UntilCleared)
                --dropCount;
            arrival.Drop = true;
            // 0 marks a request that got no reply; -1, set below, marks one whose reply is not
            // decided yet.
            requests.back().Status = 0;
            const std::string* key = Find(Record.Query, "Key");
            dropped = Event(
                EventKind::Fault, key != nullptr ? *key : std::string(), "з'єднання розірвано без відповіді");
        } else if (delayCount > 0) {
            if (delayCount != UntilCleared)
                --delayCount;
            arrival.Delay = delay;
        }
        if (!arrival.Drop && dripCount > 0) {
            if (dripCount != UntilCleared)
                --dripCount;
            arrival.Drip = drip;
        }
        if (!arrival.Drop)
            requests.back().Status = -1;
    }
    changed.notify_all();
    // Told after the lock is released, so that the callback may query the server.
    if (arrival.Drop)
        Tell({ dropped });
    return arrival;
}

// The state changes and the recorded status happen under one lock, so a reader sees both or
// neither. The status is what was decided, even if sending it fails later.
Reply CompanyServer::Impl::Answer(std::size_t Index, const RequestRecord& Record)
{
    std::vector<ServerEvent> events;
    Reply reply;
    {
        std::lock_guard lock(mutex);
        reply = Decide(Record, events);
        if (Index < requests.size())
            requests[Index].Status = reply.Status;
    }
    changed.notify_all();
    Tell(events);
    return reply;
}

// The event carries no serial, because no request has been read at this stage.
void CompanyServer::Impl::HandshakeFailed(const std::string& Reason)
{
    {
        std::lock_guard lock(mutex);
        ++failedHandshakes;
    }
    changed.notify_all();
    Tell({ Event(EventKind::HandshakeFailed, {}, Reason) });
}

// The order matters: the 401 comes before the planned faults, so a challenge does not use one up.
// With one failure planned, a client that first asks without credentials gets 401, and its repeat
// with credentials gets the failure.
Reply CompanyServer::Impl::Decide(const RequestRecord& Record, std::vector<ServerEvent>& Events)
{
    const std::string* key = Find(Record.Query, "Key");
    const std::string serial = key != nullptr ? *key : std::string();
    if (!Authorized(Record)) {
        // A request without credentials is the usual first half of the challenge; only wrong
        // credentials are worth an event.
        if (Record.HadAuthorization)
            Events.push_back(Event(EventKind::Unauthorized, serial));
        Reply reply = TextReply(401, "Потрібні ім'я користувача і пароль");
        reply.AskForCredentials = true;
        return reply;
    }
    if (failCount > 0) {
        if (failCount != UntilCleared)
            --failCount;
        // With no body given, the reason phrase is sent as the body too.
        Reply reply = TextReply(failStatus, failBody.empty() ? failReason : failBody);
        reply.Reason = failReason;
        Events.push_back(
            Event(EventKind::Fault, serial, "відповідь " + std::to_string(failStatus) + " " + failReason));
        return reply;
    }
    if (!overrides.empty()) {
        const ReplyOverride given = std::move(overrides.front());
        overrides.pop_front();
        Reply reply;
        reply.Status = given.Status;
        reply.Reason = given.Reason;
        reply.Body = given.Body;
        reply.ContentType = given.ContentType;
        // The charset is added only to a given type: "text/plain" with "windows-1251" becomes
        // "text/plain; charset=windows-1251".
        if (!given.ContentType.empty() && !given.CharSet.empty())
            reply.ContentType += "; charset=" + given.CharSet;
        Events.push_back(Event(EventKind::Fault, serial,
            "задана відповідь " + std::to_string(given.Status) + ", " + std::to_string(given.Body.size())
                + " байт"));
        return reply;
    }
    return Handle(Record, Events);
}

// Checks the parameters from general to particular, and the first problem decides the 400 reply.
// Both functions end in PollReply, except for a stop notice.
Reply CompanyServer::Impl::Handle(const RequestRecord& Record, std::vector<ServerEvent>& Events)
{
    // Records the event and builds the reply in one step; the event's serial is left empty, even
    // where the key is known.
    const auto bad = [&](const std::string& Why) {
        Events.push_back(Event(EventKind::BadRequest, {}, Why));
        return TextReply(400, Why + "\r\n");
    };
    const std::string* function = Find(Record.Query, "Func");
    const std::string* key = Find(Record.Query, "Key");
    if (function == nullptr)
        return bad("Немає параметра Func");
    if (key == nullptr || key->empty())
        return bad("Немає параметра Key");
    const std::string& serial = *key;

    if (*function == "Quillmark_GetRequest") {
        if (Record.Method != "GET")
            return bad("Quillmark_GetRequest приймається лише методом GET");
        const std::string* state = Find(Record.Query, "State");
        // A client that is stopping gets the idle text, so that no document is handed to it and
        // left waiting for a signature.
        if (state != nullptr && *state == "Not active") {
            stopNotices.push_back(serial);
            Events.push_back(Event(EventKind::StopNotice, serial));
            return IdleReply();
        }
        if (state == nullptr || *state != "Active")
            return bad("Невідомий стан State");
        Events.push_back(Event(EventKind::Poll, serial));
        return PollReply(serial, Events);
    }
    if (*function == "Quillmark_SetSign") {
        if (Record.Method != "POST")
            return bad("Quillmark_SetSign приймається лише методом POST");
        // The mere presence of DataVersion tells a signature from an error report; its value is
        // not looked at.
        if (Record.Query.count("DataVersion") != 0)
            TakeSignature(serial, Record.Body, Events);
        else
            TakeErrorReport(serial, Record.Body, Events);
        // The reply to a result is also a poll. With two documents queued, the first goes out on a
        // GET and the second in the reply to the first one's signature.
        return PollReply(serial, Events);
    }
    return bad("Невідома функція " + *function);
}

// Moves the serial's oldest queued document to AwaitingSignature and returns it, or gives the idle
// text when none is queued.
Reply CompanyServer::Impl::PollReply(const std::string& Serial, std::vector<ServerEvent>& Events)
{
    // An unknown serial is either refused with status 200 and a marker line, or registered on the
    // spot, as the options say.
    if (registered.count(Serial) == 0) {
        if (!options.RegisterEveryKey) {
            Events.push_back(Event(EventKind::NotRegistered, Serial));
            return TextReply(200, "NOTREGISTERED\r\n");
        }
        registered.insert(Serial);
    }
    const auto next = std::find_if(documents.begin(), documents.end(), [&](const DocumentRecord& Document) {
        return Document.Serial == Serial && Document.State == DocumentState::Queued;
    });
    if (next == documents.end())
        return IdleReply();
    // Keeps at most one document awaiting per serial. The lookup has to run before next changes
    // state, or with no earlier document it would find next itself and mark it replaced.
    if (DocumentRecord* previous = AwaitingFrom(Serial))
        previous->State = DocumentState::Replaced;
    next->State = DocumentState::AwaitingSignature;
    ServerEvent handedOut = Event(EventKind::DocumentHandedOut, Serial);
    handedOut.Text = next->DataUtf8;
    Events.push_back(std::move(handedOut));
    // Three lines: marker, data, password. Enqueue refuses line breaks in both values, which keeps
    // the count fixed; an empty password still gives an empty third line.
    return TextReply(200, "FORSIGNING\r\n" + next->DataUtf8 + "\r\n" + next->PasswordUtf8 + "\r\n");
}

// With the idle lines "a" and "b" the body is "Idle", "a" and "b", each ended by CRLF.
Reply CompanyServer::Impl::IdleReply() const
{
    std::string body = "Idle\r\n";
    for (const auto& line : idleLines)
        body += line + "\r\n";
    return TextReply(200, std::move(body));
}

// Checks the body against the document the serial was last given, in its CP1251 bytes, and files
// the result whether or not it verified.
void CompanyServer::Impl::TakeSignature(
    const std::string& Serial, const std::string& Body, std::vector<ServerEvent>& Events)
{
    DocumentRecord* document = AwaitingFrom(Serial);
    const SignatureCheck check
        = verifier->Check(Body, document != nullptr ? cp1251::FromUtf8(document->DataUtf8) : std::string());
    SignatureRecord record;
    record.Serial = Serial;
    record.Signer = check.Signer;
    record.Folded76 = check.Folded76;
    record.Body = Body;
    // An unexpected signature is still recorded, but the check's verdict is not copied to it and
    // no document changes.
    if (document == nullptr) {
        record.Detail = "Від цього ключа не чекали жодного підпису";
    } else {
        record.DocumentId = document->Id;
        record.DataUtf8 = document->DataUtf8;
        record.Verified = check.Verified;
        record.Detail = check.Detail;
        // Either outcome ends the wait, so a second signature for the same document counts as
        // unexpected.
        document->State = check.Verified ? DocumentState::Signed : DocumentState::SignatureRejected;
    }
    // Built before the record is moved into the list below, which empties its strings.
    ServerEvent received = Event(EventKind::SignatureReceived, Serial, record.Detail);
    received.Text = record.DataUtf8;
    received.Verified = record.Verified;
    received.Signer = record.Signer;
    Events.push_back(std::move(received));
    signatures.push_back(std::move(record));
}

// The strict form is "ERROR", then the prefix with the message, both lines ended by CRLF. Looser
// bodies are read as far as possible and stored with WellFormed false.
void CompanyServer::Impl::TakeErrorReport(
    const std::string& Serial, const std::string& Body, std::vector<ServerEvent>& Events)
{
    ErrorReportRecord record;
    record.Serial = Serial;
    record.Body = Body;
    const std::string text = cp1251::ToUtf8(Body);
    // The second line, whatever ends the lines.
    std::string line;
    // Splitting at LF and trimming one CR accepts both line endings. In "ERROR\nX\r\n" the breaks
    // are at 5 and 8, so two characters from 6 are taken, "X\r", and the trim leaves "X".
    const std::size_t firstEnd = text.find('\n');
    if (firstEnd != std::string::npos) {
        const std::size_t secondEnd = text.find('\n', firstEnd + 1);
        line = text.substr(
            firstEnd + 1, secondEnd == std::string::npos ? std::string::npos : secondEnd - firstEnd - 1);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
    }
    const bool prefixed = line.compare(0, ErrorReportPrefix.size(), ErrorReportPrefix) == 0;
    // Without the prefix the message is the whole second line, or the whole text when there is no
    // line break at all.
    if (prefixed)
        record.MessageUtf8 = line.substr(ErrorReportPrefix.size());
    else
        record.MessageUtf8 = firstEnd != std::string::npos ? line : text;
    // Rebuilding the expected text and comparing catches what the loose reading let through: a
    // bare LF, a different first line or anything after the second.
    record.WellFormed = prefixed && !HasLineBreak(line) && text == "ERROR\r\n" + line + "\r\n";
    if (DocumentRecord* document = AwaitingFrom(Serial)) {
        document->State = DocumentState::Failed;
        record.DocumentId = document->Id;
        record.DataUtf8 = document->DataUtf8;
    }
    ServerEvent reported = Event(EventKind::ErrorReport, Serial);
    reported.Text = record.MessageUtf8;
    Events.push_back(std::move(reported));
    errorReports.push_back(std::move(record));
}

// An empty user name in the options switches authorization off. Otherwise a missing header, one
// that yields no credentials, and a wrong pair are all refused.
bool CompanyServer::Impl::Authorized(const RequestRecord& Record) const
{
    if (options.User.empty())
        return true;
    const std::string* header = FindHeader(Record, "Authorization");
    if (header == nullptr)
        return false;
    const std::optional<std::string> credentials = BasicCredentials(*header);
    return credentials && *credentials == options.User + ":" + options.Password;
}

// The pointer leads into the documents vector, so it holds only under the state lock and until the
// next document is added.
DocumentRecord* CompanyServer::Impl::AwaitingFrom(const std::string& Serial)
{
    for (auto& document : documents) {
        if (document.Serial == Serial && document.State == DocumentState::AwaitingSignature)
            return &document;
    }
    return nullptr;
}

// Runs on an I/O thread without the state lock, so the callback may read the records; it must not
// call Stop, which would wait for the very thread it runs on. The event lock keeps one request's
// events together. A WaitFor caller can wake before the callback has run.
void CompanyServer::Impl::Tell(const std::vector<ServerEvent>& Events)
{
    if (!options.Events || Events.empty())
        return;
    std::lock_guard lock(eventMutex);
    for (const auto& event : Events) {
        try {
            options.Events(event);
        } catch (...) {
            // The owner's trouble; the request is answered all the same.
        }
    }
}

// Opens nothing; files and the port are touched in Start.
CompanyServer::CompanyServer(CompanyServerOptions Options)
    : impl(std::make_unique<Impl>(std::move(Options)))
{
}

// The threads use impl, so they have to be joined before it is destroyed.
CompanyServer::~CompanyServer()
{
    Stop();
}

void CompanyServer::Start()
{
    impl->Start();
}

void CompanyServer::Stop()
{
    impl->Stop();
}

bool CompanyServer::IsRunning() const
{
    return impl->port != 0;
}

std::uint16_t CompanyServer::Port() const
{
    return impl->port;
}

std::string CompanyServer::BaseUrl() const
{
    std::string host = impl->options.BindAddress;
    if (host == "0.0.0.0")
        host = "127.0.0.1";
    else if (host == "::")
        host = "::1";
    if (host.find(':') != std::string::npos)
        host = "[" + host + "]";
    return "https://" + host + ":" + std::to_string(Port()) + "/exchange?client=demo";
}

// Registering a serial twice changes nothing.
void CompanyServer::Register(const std::string& Serial)
{
    std::lock_guard lock(impl->mutex);
    impl->registered.insert(Serial);
}

// In sorted order, not in order of registration.
std::vector<std::string> CompanyServer::RegisteredSerials() const
{
    std::lock_guard lock(impl->mutex);
    return { impl->registered.begin(), impl->registered.end() };
}

// Also registers the serial, so a document can be queued for a client not seen before. The
// returned id matches DocumentId in the signature or error report for it.
std::uint64_t CompanyServer::Enqueue(
    const std::string& Serial, const std::string& DataUtf8, const std::string& PasswordUtf8)
{
    if (HasLineBreak(DataUtf8) || HasLineBreak(PasswordUtf8))
        throw std::invalid_argument("Дані і пароль документа мають бути одним рядком");
    std::lock_guard lock(impl->mutex);
    impl->registered.insert(Serial);
    DocumentRecord document;
    document.Id = impl->nextDocumentId++;
    document.Serial = Serial;
    document.DataUtf8 = DataUtf8;
    document.PasswordUtf8 = PasswordUtf8;
    impl->documents.push_back(std::move(document));
    // Read from the stored record, as the local one has been moved from.
    return impl->documents.back().Id;
}

void CompanyServer::SetIdleLines(std::vector<std::string> Lines)
{
    std::lock_guard lock(impl->mutex);
    impl->idleLines = std::move(Lines);
}

// Adds to the queue, unlike the counters below, where a new call replaces what was planned.
void CompanyServer::OverrideNextReply(ReplyOverride Reply)
{
    std::lock_guard lock(impl->mutex);
    impl->overrides.push_back(std::move(Reply));
}

// A count of 0 cancels planned failures. The status must have three digits, as HTTP requires, and
// a refused call leaves the earlier plan in place.
void CompanyServer::FailNext(std::size_t Count, int Status, std::string Reason, std::string Body)
{
    if (Status < 100 || Status > 999)
        throw std::invalid_argument("Код відповіді має бути від 100 до 999");
    std::lock_guard lock(impl->mutex);
    impl->failCount = Count;
    impl->failStatus = Status;
    impl->failReason = std::move(Reason);
    impl->failBody = std::move(Body);
}

// Dropped requests do not count towards it.
void CompanyServer::DelayNext(std::size_t Count, std::chrono::milliseconds Delay)
{
    std::lock_guard lock(impl->mutex);
    impl->delayCount = Count;
    impl->delay = Delay;
}

// A zero interval still uses up the count, but those replies go out in one piece.
void CompanyServer::DripNext(std::size_t Count, std::chrono::milliseconds Interval)
{
    std::lock_guard lock(impl->mutex);
    impl->dripCount = Count;
    impl->drip = Interval;
}

void CompanyServer::DropNext(std::size_t Count)
{
    std::lock_guard lock(impl->mutex);
    impl->dropCount = Count;
}

// Takes effect for open connections too: a kept-alive one made with the other certificate is
// closed at its next request.
void CompanyServer::UseUntrustedCertificate(bool Untrusted)
{
    impl->untrusted = Untrusted;
}

// Ends the UntilCleared plans as well. Registered serials, documents, idle lines and all records
// stay.
void CompanyServer::ClearFaults()
{
    {
        std::lock_guard lock(impl->mutex);
        impl->overrides.clear();
        impl->failCount = 0;
        impl->delayCount = 0;
        impl->dripCount = 0;
        impl->dropCount = 0;
    }
    impl->untrusted = false;
}

// This and the getters below return copies taken under the lock, so the caller can go through them
// while requests keep arriving.
std::vector<RequestRecord> CompanyServer::Requests() const
{
    std::lock_guard lock(impl->mutex);
    return impl->requests;
}

// In queue order, with the state each document has reached so far.
std::vector<DocumentRecord> CompanyServer::Documents() const
{
    std::lock_guard lock(impl->mutex);
    return impl->documents;
}

std::vector<SignatureRecord> CompanyServer::Signatures() const
{
    std::lock_guard lock(impl->mutex);
    return impl->signatures;
}

std::vector<ErrorReportRecord> CompanyServer::ErrorReports() const
{
    std::lock_guard lock(impl->mutex);
    return impl->errorReports;
}

std::vector<std::string> CompanyServer::StopNotices() const
{
    std::lock_guard lock(impl->mutex);
    return impl->stopNotices;
}

std::size_t CompanyServer::FailedHandshakes() const
{
    std::lock_guard lock(impl->mutex);
    return impl->failedHandshakes;
}

// Counts from construction, not from the call, and includes dropped requests. A request counts
// once received, so its status may still be -1 when this returns.
bool CompanyServer::WaitForRequests(std::size_t Count, std::chrono::milliseconds Timeout) const
{
    return impl->WaitFor(impl->requests, Count, Timeout);
}

// Rejected and unexpected signatures count too.
bool CompanyServer::WaitForSignatures(std::size_t Count, std::chrono::milliseconds Timeout) const
{
    return impl->WaitFor(impl->signatures, Count, Timeout);
}

// Counts malformed reports as well as well-formed ones.
bool CompanyServer::WaitForErrorReports(std::size_t Count, std::chrono::milliseconds Timeout) const
{
    return impl->WaitFor(impl->errorReports, Count, Timeout);
}

bool CompanyServer::WaitForStopNotices(std::size_t Count, std::chrono::milliseconds Timeout) const
{
    return impl->WaitFor(impl->stopNotices, Count, Timeout);
}

} // namespace companyserver
