#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// A stand-in for the company's web service that the desktop client polls over HTTPS: it registers
// key serials, queues documents for them, hands them out, checks the signatures that come back and
// records everything it was sent. Tests start it in-process on a free loopback port and steer it
// through this interface; the company-server tool runs it for demos. No Qt.
namespace companyserver {

// PEM files for the server's TLS side.
struct TlsFiles {
    std::string CaFile; // the test CA; a client that trusts it accepts CertFile
    std::string CertFile; // the server certificate, issued by the test CA
    std::string KeyFile;
    std::string UntrustedCertFile; // self-signed, for the same names: no client accepts it
    std::string UntrustedKeyFile;
};

// The file names MakeTestTls writes in Folder, without writing anything.
TlsFiles TlsFilesIn(const std::string& Folder);

// Creates Folder if needed and writes a test CA, a server certificate from it for "localhost",
// 127.0.0.1 and ::1 (server authentication, valid from an hour ago for two years), its key, and an
// untrusted self-signed certificate and key for the same names. Keys are not encrypted. Throws
// std::runtime_error on failure.
TlsFiles MakeTestTls(const std::string& Folder);

// What the server tells its owner as it goes (for the demo tool's terminal lines).
enum class EventKind {
    Poll, // a key asked for work (State=Active); Serial
    NotRegistered, // a key that is not registered asked; Serial
    DocumentHandedOut, // Serial, Text: the document's data
    SignatureReceived, // Serial, Text: the document's data, Verified, Detail, Signer
    ErrorReport, // Serial, Text: the client's message
    StopNotice, // Serial
    Unauthorized, // a request with wrong credentials got 401 (none at all is the usual challenge)
    Fault, // a switched-on fault or a reply override answered; Detail says which
    BadRequest, // 400; Detail says why
    HandshakeFailed, // a TLS handshake failed; Detail: the reason
};

struct ServerEvent {
    EventKind Kind = EventKind::Poll;
    std::string Serial;
    std::string Text;
    bool Verified = false;
    std::string Detail;
    std::string Signer;
};

struct CompanyServerOptions {
    // An address literal; the library listens wherever it is told (the tool keeps to loopback).
    std::string BindAddress = "127.0.0.1";
    std::uint16_t Port = 0; // 0: a free port chosen by the system, see CompanyServer::Port
    TlsFiles Tls;
    // Both set: every request needs "Authorization: Basic" with them, else 401.
    std::string User;
    std::string Password;
    // A PEM file of CA certificates: signers must chain to one of them. Empty: the signature alone
    // is checked, not the signer's certificate.
    std::string SignatureTrustFile;
    // The lines after "Idle" in an idle reply.
    std::vector<std::string> IdleLines = { "CheckInterval=5000", "ServerErrorInterval=60000",
        "ResponseTimeout=360000", "UpdateVersionWarning=02.06", "MinimumAllowedVersion=02.06" };
    // Keys that poll without being registered are registered on the spot.
    bool RegisterEveryKey = false;
    // Off: every reply closes its connection ("Connection: close"), so each request arrives on a
    // connection of its own and every fault reaches the client as it was set. On: connections are
    // kept as the client asks. libcurl repeats a request once, on a new connection, when a reused
    // connection closes without a reply, so a dropped request on a reused connection may go unseen.
    bool KeepAlive = false;
    // Called on a server thread, one event at a time, with no lock held: it may call the server,
    // but not Stop. Exceptions are swallowed.
    std::function<void(const ServerEvent&)> Events;
};

// One request, recorded as soon as it has been read whole.
struct RequestRecord {
    std::string Method;
    std::string Target;
    std::string Path;
    std::map<std::string, std::string> Query; // percent-decoded; the last of repeated names wins
    std::vector<std::pair<std::string, std::string>> Headers;
    bool HadAuthorization = false;
    std::string Body; // raw bytes
    int Status = 0; // the status answered; -1 while the reply is still due (a delay); 0: dropped
};

enum class DocumentState {
    Queued,
    AwaitingSignature, // handed out, no answer yet
    Signed, // a signature came and was verified
    SignatureRejected, // a signature came and did not verify
    Failed, // the client reported an error for it
    Replaced, // another document was handed out to the same key before this one was answered
};

struct DocumentRecord {
    std::uint64_t Id = 0;
    std::string Serial;
    std::string DataUtf8;
    std::string PasswordUtf8;
    DocumentState State = DocumentState::Queued;
};

struct SignatureRecord {
    std::string Serial;
    std::uint64_t DocumentId = 0; // 0: nothing was awaiting a signature from that key
    std::string DataUtf8; // the document checked against
    bool Verified = false;
    std::string Detail; // why not, with OpenSSL's reason when it had one
    std::string Signer; // the signer certificate's common name, when the signature named one
    // Both Base64 layers have CR LF after every 76 characters (the last line may be shorter, with
    // or without a closing CR LF) and nothing else outside the alphabet.
    bool Folded76 = false;
    std::string Body;
};

struct ErrorReportRecord {
    std::string Serial;
    std::string Body; // raw bytes, Windows-1251
    // Line 2 decoded to UTF-8 without its "Квіллмарк клієнта : " prefix; the whole body, decoded,
    // when the report does not have the expected shape.
    std::string MessageUtf8;
    // "ERROR", CR LF, the prefix and the message, CR LF, and nothing else.
    bool WellFormed = false;
    std::uint64_t DocumentId = 0; // the document marked failed; 0: none was awaiting
    std::string DataUtf8;
};

// A reply given as it is, in place of the next request's normal handling.
struct ReplyOverride {
    int Status = 200;
    std::string Reason; // empty: the standard phrase for Status
    std::string Body; // bytes as they are
    std::string ContentType = "text/plain"; // empty: no Content-Type header
    std::string CharSet = "utf-8"; // added as "; charset=..." when both are set
};

// Thread-safe; every wait is bounded. Faults and overrides apply in this order to each request:
// a drop and a delay to any request; then, when credentials are required and missing, 401; then a
// status fault; then an override; then the normal handling. A request answered by a fault, a 401
// or an override changes nothing else (no document is handed out, no signature recorded).
class CompanyServer {
public:
    static constexpr std::size_t UntilCleared = std::numeric_limits<std::size_t>::max();

    explicit CompanyServer(CompanyServerOptions Options);
    ~CompanyServer(); // stops
    CompanyServer(const CompanyServer&) = delete;
    CompanyServer& operator=(const CompanyServer&) = delete;

    // Loads the TLS files and the trust file and starts listening. Throws std::runtime_error naming
    // what failed. Does nothing when already running; may be called again after Stop.
    void Start();
    // Closes the listener and every connection, cuts delays short and joins every thread. Safe to
    // call again, when not started, and from the destructor. Records are kept.
    void Stop();
    bool IsRunning() const;
    // The port listened on; 0 when stopped.
    std::uint16_t Port() const;
    // "https://127.0.0.1:PORT/exchange?client=demo": the base address the client appends to.
    std::string BaseUrl() const;

    void Register(const std::string& Serial);
    std::vector<std::string> RegisteredSerials() const;
    // Queues a document for Serial (registering it); returns its id. Data and password are single
    // lines of UTF-8 text: a CR or LF in either throws std::invalid_argument.
    std::uint64_t Enqueue(
        const std::string& Serial, const std::string& DataUtf8, const std::string& PasswordUtf8);
    void SetIdleLines(std::vector<std::string> Lines);

    // Each call adds one reply; the next requests take them in order.
    void OverrideNextReply(ReplyOverride Reply);
    // The next Count requests get Status with Reason and Body (Body empty: the reason phrase).
    void FailNext(std::size_t Count, int Status, std::string Reason, std::string Body = {});
    // The next Count requests are answered Delay late; Stop cuts the wait short.
    void DelayNext(std::size_t Count, std::chrono::milliseconds Delay);
    // The replies to the next Count requests go out one byte every Interval (the connection's
    // transfer time-out still applies to each byte); Stop cuts them short.
    void DripNext(std::size_t Count, std::chrono::milliseconds Interval);
    // The next Count requests are read whole and their connection closed without a reply.
    void DropNext(std::size_t Count);
    // New connections get the untrusted certificate while on (without untrusted files in the
    // options, they are closed at once). A kept-alive connection made with the other certificate is
    // closed, unanswered, when its next request arrives.
    void UseUntrustedCertificate(bool Untrusted);
    // Drops every pending fault and override and goes back to the trusted certificate.
    void ClearFaults();

    std::vector<RequestRecord> Requests() const;
    std::vector<DocumentRecord> Documents() const;
    std::vector<SignatureRecord> Signatures() const;
    std::vector<ErrorReportRecord> ErrorReports() const;
    std::vector<std::string> StopNotices() const; // serials, in order
    std::size_t FailedHandshakes() const;

    // True once at least Count of the kind have been recorded; false after Timeout.
    bool WaitForRequests(std::size_t Count, std::chrono::milliseconds Timeout) const;
    bool WaitForSignatures(std::size_t Count, std::chrono::milliseconds Timeout) const;
    bool WaitForErrorReports(std::size_t Count, std::chrono::milliseconds Timeout) const;
    bool WaitForStopNotices(std::size_t Count, std::chrono::milliseconds Timeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace companyserver
