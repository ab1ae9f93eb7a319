#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A request as the server read it off the wire.
struct RecordedRequest {
    std::string Method;
    std::string Target; // raw, as sent
    std::string Version;
    HeaderList Headers;
    std::string Body;

    // The value of the first header of that name (any case); nothing when absent.
    std::optional<std::string> Header(std::string_view Name) const;
};

// What the server does with one request.
struct ScriptedAnswer {
    int Status = 200;
    std::string Reason = "OK";
    HeaderList Headers; // Content-Length is added, unless Transfer-Encoding says the body is chunked
    std::string Body;
    std::chrono::milliseconds Delay { 0 }; // before answering; cut short when the server stops
    bool CloseWithoutReply = false;
};

// An HTTPS/1.1 server on 127.0.0.1 and a free port, one thread per connection, keep-alive. It
// records every request and answers each from a script; by default 200 "OK" with an empty body.
// The destructor closes every connection and joins every thread.
class TestHttpsServer {
public:
    using Script = std::function<ScriptedAnswer(const RecordedRequest&)>;

    TestHttpsServer(const std::string& CertificateFile, const std::string& KeyFile, Script Answer = {});
    ~TestHttpsServer();
    TestHttpsServer(const TestHttpsServer&) = delete;
    TestHttpsServer& operator=(const TestHttpsServer&) = delete;

    std::uint16_t Port() const;
    // "https://127.0.0.1:<port>" followed by Target.
    std::string Url(const std::string& Target = "/") const;
    std::vector<RecordedRequest> Requests() const;
    // Whether Count requests have arrived within Timeout.
    bool WaitForRequests(std::size_t Count, std::chrono::milliseconds Timeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};
