// Sequential "SignExternal" requests to the program's endpoint (started by roundtrip.sh), next to
// the floor measured in the same run: the same client's round trip to a one-thread server on
// loopback that answers at once, plus one bare ECDSA P-256 signature over the same data.

#include "EndpointClient.h"

#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <memory>
#include <string>

namespace {

// 11250 bytes of UTF-8 text: its Base64, the request body, is 15000 characters.
std::string Text()
{
    const std::string sentence = "Платіжне доручення № 1 на суму 100,00 грн. ";
    std::string text;
    while (text.size() < 11250)
        text += sentence;
    text.resize(11250);
    return text;
}

std::string Base64(const std::string& Bytes)
{
    std::string out(4 * ((Bytes.size() + 2) / 3) + 1, '\0');
    const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
        reinterpret_cast<const unsigned char*>(Bytes.data()), static_cast<int>(Bytes.size()));
    out.resize(static_cast<std::size_t>(length));
    return out;
}

const std::string Data = Text();
const std::string Body = Base64(Data);

// The floor's server: one thread, one connection at a time, reads the request whole and answers
// with a reply as long as a signature. Runs in a child process until it is killed.
[[noreturn]] void ServeFloor(int Listening)
{
    const std::string signature(1000, 'M');
    const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=UTF-8\r\nContent-Length: "
        + std::to_string(signature.size()) + "\r\nConnection: close\r\n\r\n" + signature;
    std::string request;
    char chunk[65536];
    for (;;) {
        const int connection = accept(Listening, nullptr, nullptr);
        if (connection < 0)
            continue;
        request.clear();
        std::size_t needed = std::string::npos;
        while (request.size() < needed) {
            const ssize_t got = read(connection, chunk, sizeof chunk);
            if (got <= 0)
                break;
            request.append(chunk, static_cast<std::size_t>(got));
            const auto end = request.find("\r\n\r\n");
            if (needed == std::string::npos && end != std::string::npos) {
                const auto length = request.find("Content-Length: ");
                needed = end + 4 + (length < end ? std::stoul(request.substr(length + 16)) : 0);
            }
        }
        for (std::size_t sent = 0; sent < reply.size();) {
            const ssize_t wrote = write(connection, reply.data() + sent, reply.size() - sent);
            if (wrote <= 0)
                break;
            sent += static_cast<std::size_t>(wrote);
        }
        close(connection);
    }
}

pid_t floorServer = -1;
int floorPort = 0;

bool StartFloor()
{
    const int listening = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || listen(listening, 64) != 0
        || getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return false;
    floorPort = ntohs(address.sin_port);
    floorServer = fork();
    if (floorServer == 0)
        ServeFloor(listening);
    close(listening);
    return floorServer > 0;
}

void SignExternal(benchmark::State& State)
{
    EndpointClient client;
    const std::string url
        = EndpointBase() + "/SignExternal?" + EndpointPassword() + "&" + std::to_string(Body.size());
    for (auto _ : State) {
        const EndpointReply reply = client.Post(url, Body);
        if (reply.Status != 200) {
            State.SkipWithError(("the endpoint answered " + std::to_string(reply.Status)).c_str());
            break;
        }
    }
}

void FloorRoundTrip(benchmark::State& State)
{
    EndpointClient client;
    const std::string url
        = "http://127.0.0.1:" + std::to_string(floorPort) + "/SignExternal?p&" + std::to_string(Body.size());
    for (auto _ : State) {
        if (client.Post(url, Body).Status != 200) {
            State.SkipWithError("the floor's server did not answer");
            break;
        }
    }
}

void FloorSignature(benchmark::State& State)
{
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[128];
    for (auto _ : State) {
        std::size_t length = sizeof signature;
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get());
        EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(Data.data()),
            Data.size());
        benchmark::DoNotOptimize(length);
    }
}

// Prints as usual and keeps each benchmark's median time per request.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& Runs) override
    {
        ConsoleReporter::ReportRuns(Runs);
        for (const Run& run : Runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
        }
    }
    std::map<std::string, double> medians; // in microseconds
};

} // namespace

int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (!StartFloor()) {
        std::fprintf(stderr, "Не вдалося запустити сервер для вимірювання нижньої межі\n");
        return 1;
    }
    for (auto* registered : { benchmark::RegisterBenchmark("SignExternal", SignExternal),
             benchmark::RegisterBenchmark("FloorRoundTrip", FloorRoundTrip),
             benchmark::RegisterBenchmark("FloorSignature", FloorSignature) })
        registered->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    kill(floorServer, SIGTERM);
    waitpid(floorServer, nullptr, 0);
    curl_global_cleanup();

    const auto& m = reporter.medians;
    if (m.count("SignExternal") && m.count("FloorRoundTrip") && m.count("FloorSignature")) {
        const double floor = m.at("FloorRoundTrip") + m.at("FloorSignature");
        std::printf(
            "\nSignExternal, %zu characters: %.1f µs; floor %.1f µs (round trip %.1f + signature %.1f); "
            "%.2f times the floor\n",
            Body.size(), m.at("SignExternal"), floor, m.at("FloorRoundTrip"), m.at("FloorSignature"),
            m.at("SignExternal") / floor);
    }
    return 0;
}
