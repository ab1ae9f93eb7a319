#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

// A reply from the server, whatever its status.
struct HttpReply {
    int StatusCode = 0;
    std::string StatusText; // the reason phrase of the status line ("OK", "Bad Gateway")
    std::string CharSet; // the character set named in Content-Type, as written there; empty when none
    std::string Body; // the body decoded to UTF-8 from CharSet (UTF-8 when none is named)
};

// How a request failed without a reply. The first three are the connection failures.
enum class HttpFailureKind {
    CannotConnect, // the server (or the proxy) refused or could not be reached
    TimedOut, // the response time-out ended the request
    NameNotResolved, // the server's (or the proxy's) host name could not be resolved
    Other, // certificate rejected, invalid or non-HTTPS address, reply too large, unknown charset...
};

struct HttpFailure {
    HttpFailureKind Kind = HttpFailureKind::Other;
    std::string Text; // a Ukrainian description with the transport's own detail, UTF-8
    bool IsConnectionFailure() const { return Kind != HttpFailureKind::Other; }
};

// What the client tells its owner. Every event runs on the owner's event thread: for an
// asynchronous request through the dispatcher, for a synchronous post on the posting thread itself.
class HttpClientEvents {
public:
    virtual ~HttpClientEvents() = default;
    // A reply arrived. An exception thrown here is reported as a failure of the same request
    // (RequestError, then RequestException, with the exception's message).
    virtual void RequestCompleted(const HttpReply& Reply) = 0;
    // The request failed without a reply; RequestException follows for the same failure.
    virtual void RequestError(const HttpFailure& Failure) = 0;
    virtual void RequestException(const std::string& Message) = 0;
    // The server's user name and password, asked for on the thread that starts a request. They are
    // handed to the transport, which sends them only after the server asks for authentication;
    // a proxy never gets them. False: no credentials.
    virtual bool ServerCredentials(std::string& User, std::string& Password) = 0;
};

// The HTTPS client of the company server exchange, on libcurl. HTTPS only, TLS 1.2 and 1.3,
// standard certificate validation (the system's trust store plus an optional extra CA file), no
// redirects, no cookies, "Accept-Charset: UTF-8", HTTP/1.1. Settings are taken when a request
// starts; changing them later affects the next request only.
class HttpClient {
public:
    // Runs a piece of work on the event thread (the GUI thread) at its next chance, without
    // waiting. The client's request thread then waits until the work has run.
    using Dispatcher = std::function<void(std::function<void()>)>;

    // The company server's replies are a few lines: a document of at most 20480 bytes (three times
    // that in UTF-8) and its password, or a handful of settings. A reply past 1 MiB is refused.
    static constexpr std::size_t DefaultMaxReplyBytes = 1024 * 1024;

    HttpClient(HttpClientEvents& Events, Dispatcher ToEventThread);
    // Shutdown with a short grace.
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // The proxy of the next requests: a host and a port, with no user name, password or scheme.
    // An empty host or port 0: no proxy of our own; the system's settings (the environment's
    // https_proxy, no_proxy) then apply.
    void SetProxy(const std::string& Host, int Port);
    // Bounds the whole request, connection included (at least 1 ms: there is always a bound).
    void SetResponseTimeout(std::chrono::milliseconds Timeout);
    std::chrono::milliseconds ResponseTimeout() const;
    // Extra trust anchors (PEM) for the server's certificate, added to the system's; empty: none.
    void SetExtraCaFile(const std::string& Path);
    // A reply body larger than this fails the request (HttpFailureKind::Other).
    void SetMaxReplyBytes(std::size_t Bytes);

    // Starts a GET on a thread of its own and returns at once. Its events are dispatched to the
    // event thread, one at a time, and the request's thread waits until each has run.
    void Get(const std::string& Url);
    // Posts Body (bytes as they are, no Content-Type) on the calling thread and blocks it, without
    // running any event loop, until the reply, the time-out or Shutdown. The post's events run on the
    // calling thread before the call returns. The result is the reply, or nothing when the request
    // failed (a reply whose RequestCompleted threw was reported as a failure and counts as one).
    // Any thread may post, also while another thread posts.
    std::optional<HttpReply> Post(const std::string& Url, const std::string& Body);

    // Stops dispatching events, cuts running posts off at once (they return within about a second),
    // gives running GETs at most Grace to finish, then cuts them off and joins their threads. Later
    // requests are not started. Safe to call again.
    void Shutdown(std::chrono::milliseconds Grace);
    // GETs still running (for tests and for the bounded wait at exit).
    std::size_t RunningRequests() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
