// Sequential "SignExternal" requests to the program's endpoint (started by roundtrip.sh), next to
// the floor measured in the same run and by turns with them: the same client's round trip to a
// one-thread server on loopback that answers at once, plus one bare ECDSA P-256 signature over the
// same data. When QUILLMARK_OLD_ENDPOINT_PORT names a second program (an earlier build, with the
// same key), its requests take their turn too.

#include "EndpointClient.h"

#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// 11250 bytes of UTF-8 text: its Base64, the request body, is 15000 characters.
std::string Text()
{
    const std::string sentence = "Платіжне доручення № 1 на суму 100,00 грн. ";
    std::string text;
    while (text.size() + sentence.size() <= 11250)
        text += sentence;
    // Filled up with ASCII: a cut inside a Cyrillic letter would leave invalid UTF-8, which the
    // program refuses to sign.
    text.resize(11250, '.');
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

double Seconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double Median(std::vector<double>& Values)
{
    if (Values.empty())
        return 0;
    const auto middle = Values.begin() + static_cast<std::ptrdiff_t>(Values.size() / 2);
    std::nth_element(Values.begin(), middle, Values.end());
    return *middle;
}

// One request to the program, one to the floor's server and one bare signature by turns in each
// iteration, each on the wall clock: the load of a shared machine, which changes from second to
// second, falls on both sides alike. Each repetition gives the medians of its requests.
void ByTurns(benchmark::State& State)
{
    EndpointClient client;
    const std::string url
        = EndpointBase() + "/SignExternal?" + EndpointPassword() + "&" + std::to_string(Body.size());
    const std::string floorUrl
        = "http://127.0.0.1:" + std::to_string(floorPort) + "/SignExternal?p&" + std::to_string(Body.size());
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[128];
    const char* oldPort = std::getenv("QUILLMARK_OLD_ENDPOINT_PORT");
    const std::string oldUrl = oldPort != nullptr ? "http://127.0.0.1:" + std::string(oldPort)
            + "/SignExternal?" + EndpointPassword() + "&" + std::to_string(Body.size())
                                                  : std::string();
    std::vector<double> program;
    std::vector<double> earlier;
    std::vector<double> roundTrip;
    std::vector<double> signing;
    for (auto _ : State) {
        long oldStatus = 200;
        if (!oldUrl.empty()) {
            const double oldStart = Seconds();
            oldStatus = client.Post(oldUrl, Body).Status;
            earlier.push_back(Seconds() - oldStart);
        }
        const double start = Seconds();
        const EndpointReply reply = client.Post(url, Body);
        const double programDone = Seconds();
        const long floorStatus = client.Post(floorUrl, Body).Status;
        const double floorDone = Seconds();
        std::size_t length = sizeof signature;
        EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key.get());
        EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(Data.data()),
            Data.size());
        const double signatureDone = Seconds();
        if (reply.Status != 200 || floorStatus != 200 || oldStatus != 200) {
            State.SkipWithError(reply.Status != 200
                    ? ("the endpoint answered " + std::to_string(reply.Status)).c_str()
                    : oldStatus != 200 ? ("the earlier program answered " + std::to_string(oldStatus)).c_str()
                                       : "the floor's server did not answer");
            break;
        }
        program.push_back(programDone - start);
        roundTrip.push_back(floorDone - programDone);
        signing.push_back(signatureDone - floorDone);
    }
    // Medians, not means: a request that waited for the processor a few milliseconds, as happens on
    // a busy machine, would otherwise weigh on one side only.
    const double programMedian = Median(program);
    const double floorMedian = Median(roundTrip) + Median(signing);
    State.counters["program_us"] = programMedian * 1e6;
    State.counters["roundtrip_us"] = Median(roundTrip) * 1e6;
    State.counters["signature_us"] = Median(signing) * 1e6;
    State.counters["times_floor"] = floorMedian > 0 ? programMedian / floorMedian : 0;
    if (!earlier.empty()) {
        const double earlierMedian = Median(earlier);
        State.counters["earlier_us"] = earlierMedian * 1e6;
        State.counters["earlier_times_floor"] = floorMedian > 0 ? earlierMedian / floorMedian : 0;
        State.counters["times_earlier"] = earlierMedian > 0 ? programMedian / earlierMedian : 0;
    }
}

// Prints as usual and keeps the counters' medians and extremes over the repetitions.
class MedianReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& Runs) override
    {
        ConsoleReporter::ReportRuns(Runs);
        for (const Run& run : Runs) {
            if (run.run_type != Run::RT_Aggregate)
                continue;
            for (const auto& [name, counter] : run.counters)
                figures[run.aggregate_name][name] = counter.value;
        }
    }
    std::map<std::string, std::map<std::string, double>> figures; // aggregate, counter: value
};

} // namespace

int main(int argc, char** argv)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    if (!StartFloor()) {
        std::fprintf(stderr, "Не вдалося запустити сервер для вимірювання нижньої межі\n");
        return 1;
    }
    // 21 repetitions of 300 requests each way: about 10 s on an idle machine.
    const auto lowest
        = [](const std::vector<double>& Values) { return *std::min_element(Values.begin(), Values.end()); };
    const auto highest
        = [](const std::vector<double>& Values) { return *std::max_element(Values.begin(), Values.end()); };
    benchmark::RegisterBenchmark("SignExternal/by-turns", ByTurns)
        ->Unit(benchmark::kMicrosecond)
        ->UseRealTime()
        ->Iterations(300)
        ->Repetitions(21)
        ->ReportAggregatesOnly(true)
        ->ComputeStatistics("min", lowest)
        ->ComputeStatistics("max", highest);
    benchmark::Initialize(&argc, argv);
    MedianReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    kill(floorServer, SIGTERM);
    waitpid(floorServer, nullptr, 0);
    curl_global_cleanup();

    auto& f = reporter.figures;
    if (f.count("median") && f.count("min") && f.count("max")) {
        auto& m = f["median"];
        std::printf(
            "\nSignExternal, %zu characters, medians of the repetitions: %.1f µs; floor %.1f µs "
            "(round trip %.1f + signature %.1f); %.2f times the floor (repetitions from %.2f to %.2f)\n",
            Body.size(), m["program_us"], m["roundtrip_us"] + m["signature_us"], m["roundtrip_us"],
            m["signature_us"], m["times_floor"], f["min"]["times_floor"], f["max"]["times_floor"]);
        if (m.count("earlier_us"))
            std::printf(
                "the earlier program: %.1f µs, %.2f times the floor (from %.2f to %.2f); this one %.2f "
                "times the earlier (repetitions from %.2f to %.2f)\n",
                m["earlier_us"], m["earlier_times_floor"], f["min"]["earlier_times_floor"],
                f["max"]["earlier_times_floor"], m["times_earlier"], f["min"]["times_earlier"],
                f["max"]["times_earlier"]);
    }
    return 0;
}
