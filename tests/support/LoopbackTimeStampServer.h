#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// A time-stamping authority's HTTP side on 127.0.0.1, on a port of its own (bound to port 0):
// each POST's body goes to Answer, whose bytes come back with status 200 and the content type
// application/timestamp-reply; nothing from Answer: status 500. One connection at a time, one
// request a connection; it stops with the object, and after MaxRequests requests at most.
class LoopbackTimeStampServer {
public:
    using Answer
        = std::function<std::optional<std::vector<std::uint8_t>>(const std::vector<std::uint8_t>& Query)>;

    explicit LoopbackTimeStampServer(Answer Reply, int MaxRequests = 100000);
    ~LoopbackTimeStampServer();
    LoopbackTimeStampServer(const LoopbackTimeStampServer&) = delete;
    LoopbackTimeStampServer& operator=(const LoopbackTimeStampServer&) = delete;

    std::string Url() const; // http://127.0.0.1:port/tsa
    int Requests() const { return requests.load(); }

    // An address on which nothing listens: a port bound and let go again.
    static std::string DeadUrl();

private:
    void Serve();

    Answer reply;
    int maxRequests;
    int listener = -1;
    int port = 0;
    std::atomic<bool> stopping { false };
    std::atomic<int> requests { 0 };
    std::thread thread;
};
