/*
 * Runs a one-thread HTTP server whose answers come from handlers kept by path. The constructor
 * binds and listens before it starts the thread; Run then accepts one connection at a time and
 * hands it to Answer, which reads the request, looks up the handler and writes the reply.
 * Handlers, counts and the last error are shared with the test's thread under one mutex. OCSP
 * answers pass through files and an openssl command, whose failure reaches the client as status
 * 500.
 */
#include "support/LoopbackRevocationServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace testsupport {

namespace {

// Checked before each read, so a head can pass the limit by up to one 4096-byte chunk.
constexpr std::size_t MaxHeadBytes = 16 * 1024;
constexpr std::size_t MaxBodyBytes = 64 * 1024;

Bytes ReadFile(const fs::path& Path)
{
    std::ifstream in(Path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void WriteFile(const fs::path& Path, const Bytes& Data)
{
    std::ofstream out(Path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(Data.data()), static_cast<std::streamsize>(Data.size()));
}

// Quotes a path for the shell, so spaces are fine; a path with a single quote in it would end the
// quoting early.
std::string Quoted(const fs::path& Path)
{
    return "'" + Path.string() + "'";
}

// Loops because send may take only part of the data. MSG_NOSIGNAL turns a client that has gone
// away into an error return instead of a SIGPIPE that would end the test process; the rest of the
// reply is then dropped.
void SendAll(int Connection, const std::string& Data)
{
    std::size_t at = 0;
    while (at < Data.size()) {
        const ssize_t sent = ::send(Connection, Data.data() + at, Data.size() - at, MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        at += static_cast<std::size_t>(sent);
    }
}

std::string ReasonOf(int Status)
{
    switch (Status) {
    case 200:
        return "OK";
    case 404:
        return "Not Found";
    case 413:
        return "Payload Too Large";
    case 500:
        return "Internal Server Error";
    default:
        return "Status";
    }
}

} // namespace

Bytes OpensslOcspReply(const OpensslOcspSetup& Setup, const Bytes& Request, const fs::path& Folder)
{
    // Shared by the whole process, so two servers using the same folder do not overwrite each
    // other's exchange files.
    static std::atomic<int> counter { 0 };
    const std::string stem = "ocsp-" + std::to_string(++counter);
    const fs::path request = Folder / (stem + ".req");
    const fs::path response = Folder / (stem + ".resp");
    const fs::path log = Folder / (stem + ".log");
    WriteFile(request, Request);
    // Options and Prefix stay unquoted so that the shell splits them into separate words; the
    // paths are quoted.
    const std::string command = Setup.Prefix + (Setup.Prefix.empty() ? "" : " ") + "openssl ocsp -index "
        + Quoted(Setup.Index) + " -CA " + Quoted(Setup.Ca) + " -rsigner " + Quoted(Setup.Signer) + " -rkey "
        + Quoted(Setup.SignerKey) + " " + Setup.Options + " -reqin " + Quoted(request) + " -respout "
        + Quoted(response) + " >" + Quoted(log) + " 2>&1";
    if (std::system(command.c_str()) != 0) {
        std::stringstream text;
        text << std::ifstream(log).rdbuf();
        throw std::runtime_error(command + "\n" + text.str());
    }
    return ReadFile(response);
}

// Binding to port 0 lets the system pick a free port, which getsockname then reads back. The
// result is 0 when either call fails.
std::uint16_t ClosedLoopbackPort()
{
    const int socketFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (::bind(socketFd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && ::getsockname(socketFd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    ::close(socketFd);
    return port;
}

LoopbackRevocationServer::LoopbackRevocationServer(fs::path Folder, int MaxRequests)
    : folder(std::move(Folder))
    , maxRequests(MaxRequests)
{
    fs::create_directories(folder);
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 16) != 0
        || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("the loopback revocation server cannot listen");
    port = ntohs(address.sin_port);
    // Started last, because Run uses the listener at once. Handlers can still be added afterwards,
    // since the map is locked.
    thread = std::thread([this] { Run(); });
}

LoopbackRevocationServer::~LoopbackRevocationServer()
{
    Stop();
}

std::string LoopbackRevocationServer::Url(const std::string& Path) const
{
    return "http://127.0.0.1:" + std::to_string(port) + Path;
}

void LoopbackRevocationServer::Serve(const std::string& Path, Handler Handle)
{
    std::lock_guard lock(mutex);
    handlers[Path] = std::move(Handle);
}

void LoopbackRevocationServer::ServeOcsp(const std::string& Path, OpensslOcspSetup Setup)
{
    // The handler keeps a pointer to this server for its folder. That holds because it runs on the
    // server's own thread, which Stop joins before the members go.
    Serve(Path, [Setup = std::move(Setup), this](const Bytes& Body) {
        return HttpAnswer { 200, "application/ocsp-response", OpensslOcspReply(Setup, Body, folder) };
    });
}

void LoopbackRevocationServer::ServeFile(const std::string& Path, Bytes Body, std::string ContentType)
{
    Serve(Path, [Body = std::move(Body), ContentType = std::move(ContentType)](const Bytes&) {
        return HttpAnswer { 200, ContentType, Body };
    });
}

void LoopbackRevocationServer::Forget(const std::string& Path)
{
    // A request whose handler was already copied out still gets its answer, and the path's count
    // is kept.
    std::lock_guard lock(mutex);
    handlers.erase(Path);
}

int LoopbackRevocationServer::Requests(const std::string& Path) const
{
    std::lock_guard lock(mutex);
    const auto found = counts.find(Path);
    // Looks up without inserting. Requests answered with 404 are counted too.
    return found == counts.end() ? 0 : found->second;
}

std::string LoopbackRevocationServer::LastError() const
{
    std::lock_guard lock(mutex);
    return lastError;
}

void LoopbackRevocationServer::Stop()
{
    // The exchange lets only the first call through, so the destructor after an explicit Stop does
    // not close the descriptor twice. The thread is joined before the close, because Run may still
    // be polling the listener.
    if (stopping.exchange(true))
        return;
    if (thread.joinable())
        thread.join();
    ::close(listener);
}

void LoopbackRevocationServer::Run()
{
    while (!stopping.load()) {
        pollfd waiting { listener, POLLIN, 0 };
        // The short wait lets the loop notice stopping within about 50 ms when no client comes; a
        // timeout and a poll error are treated alike.
        if (::poll(&waiting, 1, 50) <= 0)
            continue;
        const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0)
            continue;
        // A client that stalls would otherwise hold the only thread, and with it Stop. The five
        // seconds apply to each read or write, not to the whole request.
        timeval limit { 5, 0 };
        ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(connection, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        Answer(connection);
        ::close(connection);
    }
}

// A return before the reply is built leaves the client with a closed connection and no status; Run
// does the closing.
void LoopbackRevocationServer::Answer(int Connection)
{
    std::string received;
    std::size_t headEnd = std::string::npos;
    char chunk[4096];
    while ((headEnd = received.find("\r\n\r\n")) == std::string::npos) {
        if (received.size() > MaxHeadBytes)
            return;
        const ssize_t got = ::recv(Connection, chunk, sizeof chunk, 0);
        if (got <= 0)
            return;
        received.append(chunk, static_cast<std::size_t>(got));
    }
    const std::string head = received.substr(0, headEnd);
    const std::size_t pathStart = head.find(' ');
    const std::size_t pathEnd = head.find(' ', pathStart + 1);
    if (pathStart == std::string::npos || pathEnd == std::string::npos)
        return;
    // For "POST /ocsp HTTP/1.1" the spaces are at 4 and 10, so 5 characters from position 5 give
    // "/ocsp". A query string stays part of the path and has to match the handler's key.
    const std::string path = head.substr(pathStart + 1, pathEnd - pathStart - 1);
    std::size_t contentLength = 0;
    std::string lower;
    for (const char c : head)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Lowering the case keeps the length, so an offset found in the copy is valid in head. The 17
    // skips the line break and "content-length:"; strtoul skips the blank after it. Without the
    // field the length stays 0 and the handler gets an empty body.
    if (const std::size_t at = lower.find("\r\ncontent-length:"); at != std::string::npos)
        contentLength = std::strtoul(head.c_str() + at + 17, nullptr, 10);
    // Stands when the announced body is too large: it is refused without reading the rest, and
    // counts neither as served nor for its path.
    HttpAnswer answer { 413, "text/plain", {} };
    if (contentLength <= MaxBodyBytes) {
        // The reads for the head may already have brought in part or all of the body.
        std::string body = received.substr(headEnd + 4);
        while (body.size() < contentLength) {
            const ssize_t got = ::recv(Connection, chunk, sizeof chunk, 0);
            if (got <= 0)
                return;
            body.append(chunk, static_cast<std::size_t>(got));
        }
        // Copied under the lock but called after it is released, so a handler may call Serve or
        // Requests without deadlock, and a slow openssl run does not block the test's thread.
        Handler handler;
        {
            std::lock_guard lock(mutex);
            if (served >= maxRequests)
                return;
            ++served;
            // Counted before the answer is sent, so a client that has its reply finds the request
            // in the count.
            ++counts[path];
            if (const auto found = handlers.find(path); found != handlers.end())
                handler = found->second;
        }
        answer = HttpAnswer { 404, "text/plain", {} };
        if (handler) {
            try {
                // Bytes received beyond the announced length are cut off.
                answer
                    = handler(Bytes(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(contentLength)));
            } catch (const std::exception& error) {
                answer = HttpAnswer { 500, "text/plain", {} };
                std::lock_guard lock(mutex);
                lastError = error.what();
            }
        }
    }
    std::string reply = "HTTP/1.1 " + std::to_string(answer.Status) + " " + ReasonOf(answer.Status)
        + "\r\nContent-Type: " + answer.ContentType
        + "\r\nContent-Length: " + std::to_string(answer.Body.size()) + "\r\nConnection: close\r\n\r\n";
    reply.append(answer.Body.begin(), answer.Body.end());
    SendAll(Connection, reply);
}

} // namespace testsupport
