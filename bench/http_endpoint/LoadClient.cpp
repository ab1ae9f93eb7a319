// Many callers at once for a while: each thread sends "SignExternal" requests one after another and
// checks each reply (200 with a signature, 204 "BUSY" with nothing, or 203 "ERROR" with an error
// text, the endpoint's refusal of a connection it has no room for). Prints the counts; exits with 1
// when any reply was something else (a connection reset or closed without a reply included).
//   endpoint_load_client [clients] [seconds]

#include "EndpointClient.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Each thread has its own EndpointClient and sends numbered texts, encoded by Base64, until a
// deadline fixed before the threads start. It sorts each reply into one of four atomic counters
// shared by the threads. main reads the counters after joining the threads and derives the rate
// and the exit code from them.
std::string Base64(const std::string& Bytes)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < Bytes.size(); i += 3) {
        // The casts stop bytes from 0x80 up, which Cyrillic text is full of, from being
        // sign-extended over their neighbours. "Man" is 0x4D616E, split into 19, 22, 5, 46:
        // "TWFu".
        const unsigned group = static_cast<unsigned char>(Bytes[i]) << 16
            | static_cast<unsigned char>(Bytes[i + 1]) << 8 | static_cast<unsigned char>(Bytes[i + 2]);
        for (int shift = 18; shift >= 0; shift -= 6)
            out += alphabet[(group >> shift) & 63];
    }
    // One byte left gives two characters and "==" ("M" becomes "TQ=="), two give three and "=". An
    // empty input skips both parts and gives an empty string.
    if (i < Bytes.size()) {
        unsigned group = static_cast<unsigned char>(Bytes[i]) << 16;
        if (i + 1 < Bytes.size())
            group |= static_cast<unsigned char>(Bytes[i + 1]) << 8;
        out += alphabet[(group >> 18) & 63];
        out += alphabet[(group >> 12) & 63];
        out += i + 1 < Bytes.size() ? alphabet[(group >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    const int clients = argc > 1 ? std::stoi(argv[1]) : 16;
    const int seconds = argc > 2 ? std::stoi(argv[2]) : 20;
    // Done before any thread exists, since curl's global setup is not thread-safe in every
    // version.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);

    std::atomic<long> signedCount = 0;
    std::atomic<long> busyCount = 0;
    std::atomic<long> refusedCount = 0;
    std::atomic<long> wrongCount = 0;
    std::mutex printing;
    std::vector<std::thread> threads;
    for (int client = 0; client < clients; ++client) {
        // The number is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, client] {
            EndpointClient caller;
            // The deadline is checked only between requests, so one already begun is finished and
            // counted, and the run may last somewhat longer than asked.
            for (long request = 0; std::chrono::steady_clock::now() < end; ++request) {
                const std::string data
                    = Base64("Документ " + std::to_string(client) + "-" + std::to_string(request));
                const std::string url = EndpointBase() + "/SignExternal?" + EndpointPassword() + "&"
                    + std::to_string(data.size());
                const EndpointReply reply = caller.Post(url, data);
                // A failed transfer has status 0, so it matches none of the three tests and is
                // counted as wrong.
                const bool ok = reply.Status == 200 && !reply.Body.empty()
                    && reply.Has("Content-Type: text/plain; charset=UTF-8")
                    && reply.Has("Content-Length: " + std::to_string(reply.Body.size()));
                // rfind from position 0 looks only at the start of the headers, so the status line
                // itself must match, reason phrase included.
                const bool busy = reply.Status == 204 && reply.Body.empty() && reply.Has("Content-Length: 0")
                    && reply.Headers.rfind("HTTP/1.1 204 BUSY\r\n", 0) == 0;
                const bool refused = reply.Status == 203 && !reply.Body.empty()
                    && reply.Headers.rfind("HTTP/1.1 203 ERROR\r\n", 0) == 0;
                if (ok)
                    ++signedCount;
                else if (busy)
                    ++busyCount;
                else if (refused)
                    ++refusedCount;
                else if (++wrongCount <= 5) {
                    // The value returned by the increment decides, so at most five replies are
                    // printed across all threads, though each is counted. The lock keeps their
                    // texts apart.
                    std::lock_guard lock(printing);
                    std::fprintf(stderr, "Неочікувана відповідь %ld (%s):\n%s%s\n", reply.Status,
                        curl_easy_strerror(reply.Result), reply.Headers.c_str(),
                        reply.Body.substr(0, 200).c_str());
                }
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    curl_global_cleanup();

    const long total = signedCount + busyCount + refusedCount + wrongCount;
    std::printf("%d clients, %d s: %ld replies (%.0f a second): %ld signed (200), %ld busy (204), %ld "
                "refused (203), %ld other\n",
        clients, seconds, total, static_cast<double>(total) / seconds, signedCount.load(), busyCount.load(),
        refusedCount.load(), wrongCount.load());
    return wrongCount == 0 ? 0 : 1;
}
