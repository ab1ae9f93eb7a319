#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A small HTTP server on 127.0.0.1 (an ephemeral port) for the revocation tests: an OCSP
// responder that runs `openssl ocsp` once per request, CRL files served at their distribution
// point, or any answer a test makes. One connection at a time, one request per connection; the
// request's head and body, each read and the number of requests served are bounded.
namespace testsupport {

using Bytes = std::vector<std::uint8_t>;

struct HttpAnswer {
    HttpAnswer(int StatusCode = 200, std::string Type = "application/octet-stream", Bytes Content = {},
        std::string Redirect = {})
        : Status(StatusCode)
        , ContentType(std::move(Type))
        , Body(std::move(Content))
        , Location(std::move(Redirect))
    {
    }

    int Status = 200;
    std::string ContentType = "application/octet-stream";
    Bytes Body;
    std::string Location; // a Location header when not empty
};

// The openssl command's OCSP responder: Index is the CA's database (openssl ca's index.txt), Ca
// the issuer's certificate, Signer and SignerKey the responder's certificate and key (the CA's
// own, or a delegated responder's). Options go to the command as they are ("-nmin 1": the reply's
// next update a minute on; "-resp_no_certs"); Prefix goes before it ("faketime -f -10m": a
// responder whose clock is ten minutes behind).
struct OpensslOcspSetup {
    std::string Index;
    std::string Ca;
    std::string Signer;
    std::string SignerKey;
    std::string Options;
    std::string Prefix = {};
};

// The DER of `openssl ocsp`'s reply to the request Request (DER); Folder holds the files of the
// exchange. Throws std::runtime_error with openssl's output when the command fails.
Bytes OpensslOcspReply(
    const OpensslOcspSetup& Setup, const Bytes& Request, const std::filesystem::path& Folder);

class LoopbackRevocationServer {
public:
    using Handler = std::function<HttpAnswer(const Bytes& Body)>;

    // Listens at once; Folder takes the files of the openssl exchanges. At most MaxRequests are
    // served in all; later connections are closed unanswered.
    explicit LoopbackRevocationServer(std::filesystem::path Folder, int MaxRequests = 500);
    ~LoopbackRevocationServer();
    LoopbackRevocationServer(const LoopbackRevocationServer&) = delete;
    LoopbackRevocationServer& operator=(const LoopbackRevocationServer&) = delete;

    std::uint16_t Port() const { return port; }
    // "http://127.0.0.1:PORT" + Path.
    std::string Url(const std::string& Path) const;

    // Answers a request for Path (any method) with Handle's answer; replaces an earlier handler.
    void Serve(const std::string& Path, Handler Handle);
    // OCSP requests posted to Path answered by openssl ocsp with Setup.
    void ServeOcsp(const std::string& Path, OpensslOcspSetup Setup);
    // Path answers with Body.
    void ServeFile(const std::string& Path, Bytes Body, std::string ContentType = "application/pkix-crl");
    // Path answers 404 from now on.
    void Forget(const std::string& Path);

    // The requests for Path served so far.
    int Requests(const std::string& Path) const;
    // What the last handler that threw said (it was answered with 500); empty when none threw.
    std::string LastError() const;

    // Stops listening: later connections are refused.
    void Stop();

private:
    void Run();
    void Answer(int Connection);

    std::filesystem::path folder;
    int maxRequests;
    int listener = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping { false };
    mutable std::mutex mutex;
    std::map<std::string, Handler> handlers;
    std::map<std::string, int> counts;
    int served = 0;
    std::string lastError;
    std::thread thread;
};

// A loopback port where nothing listens (bound, then closed at once): connections are refused.
std::uint16_t ClosedLoopbackPort();

} // namespace testsupport
