#include "platform/http_client/HttpClient.h"
#include "platform/http_client/CurlLibrary.h"

#include "platform/http_client/TestCertificates.h"
#include "platform/http_client/TestHttpsServer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

using namespace std::chrono_literals;

namespace {

using Clock = std::chrono::steady_clock;

// Work handed to the event thread; the test thread plays that thread by running it.
class EventQueue {
public:
    void Push(std::function<void()> Work)
    {
        {
            std::lock_guard lock(mutex);
            works.push_back(std::move(Work));
        }
        changed.notify_all();
    }
    bool WaitForWork(std::chrono::milliseconds Timeout)
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, Timeout, [&] { return !works.empty(); });
    }
    // Runs the next piece of work, waiting up to Timeout for one; false when none came.
    bool RunNext(std::chrono::milliseconds Timeout = 20s)
    {
        std::function<void()> work;
        {
            std::unique_lock lock(mutex);
            if (!changed.wait_for(lock, Timeout, [&] { return !works.empty(); }))
                return false;
            work = std::move(works.front());
            works.pop_front();
        }
        work();
        return true;
    }
    std::size_t Pending()
    {
        std::lock_guard lock(mutex);
        return works.size();
    }

private:
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::function<void()>> works;
};

std::string KindName(HttpFailureKind Kind)
{
    switch (Kind) {
    case HttpFailureKind::CannotConnect:
        return "CannotConnect";
    case HttpFailureKind::TimedOut:
        return "TimedOut";
    case HttpFailureKind::NameNotResolved:
        return "NameNotResolved";
    case HttpFailureKind::Other:
        return "Other";
    }
    return "?";
}

// Events that record every call as "<dispatch>:<event> ...", where <dispatch> numbers the piece of
// dispatched work the call ran in (0: outside any, as for a post).
class RecordingEvents : public HttpClientEvents {
public:
    void RequestCompleted(const HttpReply& Reply) override
    {
        Record("completed " + std::to_string(Reply.StatusCode) + " " + Reply.StatusText);
        LastReply = Reply;
        CompletedThread = std::this_thread::get_id();
        if (OnCompleted)
            OnCompleted();
    }
    void RequestError(const HttpFailure& Failure) override
    {
        Record("error " + KindName(Failure.Kind) + " " + Failure.Text);
    }
    void RequestException(const std::string& Message) override { Record("exception " + Message); }
    bool ServerCredentials(std::string& User, std::string& Password) override
    {
        CredentialsThread = std::this_thread::get_id();
        if (!Credentials)
            return false;
        User = Credentials->first;
        Password = Credentials->second;
        return true;
    }

    int Dispatch = 0;
    std::vector<std::string> Calls;
    HttpReply LastReply;
    std::function<void()> OnCompleted;
    std::optional<std::pair<std::string, std::string>> Credentials;
    std::thread::id CredentialsThread;
    std::thread::id CompletedThread;

private:
    void Record(const std::string& Call) { Calls.push_back(std::to_string(Dispatch) + ":" + Call); }
};

// A client whose dispatched work goes to a queue, trusting the test CA.
struct Harness {
    Harness()
        : client(std::make_unique<HttpClient>(events, [this](std::function<void()> Work) {
            queue.Push([this, Work = std::move(Work)] {
                events.Dispatch = ++dispatches;
                Work();
                events.Dispatch = 0;
            });
        }))
    {
        client->SetExtraCaFile(TestCertificates::Get().CaCertificate);
        client->SetResponseTimeout(15s);
    }

    bool WaitUntilIdle(std::chrono::milliseconds Timeout = 5s)
    {
        const auto deadline = Clock::now() + Timeout;
        while (client->RunningRequests() != 0 && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return client->RunningRequests() == 0;
    }

    // A GET to Url and the one piece of work it dispatches, run; false when it dispatched none, or
    // more than one.
    bool Get(const std::string& Url)
    {
        client->Get(Url);
        return queue.RunNext() && WaitUntilIdle() && queue.Pending() == 0;
    }

    RecordingEvents events;
    EventQueue queue;
    int dispatches = 0;
    std::unique_ptr<HttpClient> client;
};

ScriptedAnswer Reply(std::string Body, HeaderList Headers = {}, int Status = 200, std::string Reason = "OK")
{
    ScriptedAnswer answer;
    answer.Status = Status;
    answer.Reason = std::move(Reason);
    answer.Headers = std::move(Headers);
    answer.Body = std::move(Body);
    return answer;
}

ScriptedAnswer Slow(std::chrono::milliseconds Delay, std::string Body = {})
{
    ScriptedAnswer answer = Reply(std::move(Body));
    answer.Delay = Delay;
    return answer;
}

ScriptedAnswer Hangup()
{
    ScriptedAnswer answer;
    answer.CloseWithoutReply = true;
    return answer;
}

// A port nothing listens on.
std::uint16_t ClosedPort()
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(s);
    return ntohs(address.sin_port);
}

bool Accepts(std::uint16_t Port)
{
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(Port);
    const bool connected = ::connect(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(s);
    return connected;
}

std::string ReadFile(const std::string& Path)
{
    std::ifstream file(Path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The system's tinyproxy in the foreground on a free loopback port, allowing CONNECT to any port,
// logging to a file; stopped when destroyed.
class TinyProxy {
public:
    static constexpr const char* Program = "/usr/bin/tinyproxy";

    explicit TinyProxy(const std::string& Folder)
        : port(ClosedPort())
        , logFile(Folder + "/tinyproxy.log")
    {
        const std::string config = Folder + "/tinyproxy.conf";
        std::ofstream(config) << "Port " << port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                              << "LogFile \"" << logFile << "\"\nLogLevel Info\nMaxClients 10\n";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        std::string arguments[] = { Program, "-d", "-c", config };
        char* argv[]
            = { arguments[0].data(), arguments[1].data(), arguments[2].data(), arguments[3].data(), nullptr };
        if (posix_spawn(&pid, Program, &actions, nullptr, argv, environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        const auto deadline = Clock::now() + 5s;
        while (pid > 0 && !Accepts(port) && Clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
    }
    ~TinyProxy()
    {
        if (pid <= 0)
            return;
        ::kill(pid, SIGTERM);
        const auto deadline = Clock::now() + 5s;
        while (::waitpid(pid, nullptr, WNOHANG) == 0) {
            if (Clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    TinyProxy(const TinyProxy&) = delete;
    TinyProxy& operator=(const TinyProxy&) = delete;

    bool Running() const { return pid > 0 && Accepts(port); }
    std::uint16_t Port() const { return port; }
    // How many log lines mention Text, once there are at least Count of them or after 5 s.
    std::size_t WaitForLogLines(const std::string& Text, std::size_t Count) const
    {
        const auto deadline = Clock::now() + 5s;
        while (true) {
            std::size_t found = 0;
            std::istringstream log(ReadFile(logFile));
            for (std::string line; std::getline(log, line);)
                found += line.find(Text) != std::string::npos ? 1 : 0;
            if (found >= Count || Clock::now() > deadline)
                return found;
            std::this_thread::sleep_for(20ms);
        }
    }

private:
    std::uint16_t port;
    std::string logFile;
    pid_t pid = -1;
};

class HttpClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        // The machine's proxy settings would take requests to 127.0.0.1 elsewhere.
        for (const char* name :
            { "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY" })
            ::unsetenv(name);
    }

    void SetUp() override
    {
        ASSERT_TRUE(certificates.Made) << "the openssl command could not make the certificates";
    }

    std::unique_ptr<TestHttpsServer> StartServer(TestHttpsServer::Script Script = {})
    {
        return std::make_unique<TestHttpsServer>(
            certificates.ServerCertificate, certificates.ServerKey, std::move(Script));
    }
    static TestHttpsServer::Script Answer(ScriptedAnswer Reply)
    {
        return [Reply](const RecordedRequest&) { return Reply; };
    }

    const TestCertificates& certificates = TestCertificates::Get();
};

TEST_F(HttpClientTest, GetDeliversTheReplyAndSendsOnlyTheExpectedHeaders)
{
    const auto server
        = StartServer(Answer(Reply("Готово", { { "Content-Type", "text/plain; charset=utf-8" } })));
    Harness h;
    ASSERT_TRUE(h.Get(server->Url("/status")));

    EXPECT_EQ(h.events.Calls, std::vector<std::string> { "1:completed 200 OK" });
    EXPECT_EQ(h.events.LastReply.Body, "Готово");
    EXPECT_EQ(h.events.LastReply.CharSet, "utf-8");
    EXPECT_EQ(h.events.CredentialsThread, std::this_thread::get_id());

    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& request = requests[0];
    EXPECT_EQ(request.Method, "GET");
    EXPECT_EQ(request.Target, "/status");
    EXPECT_EQ(request.Version, "HTTP/1.1");
    EXPECT_EQ(request.Header("Accept-Charset"), "UTF-8");
    EXPECT_EQ(request.Header("User-Agent").value_or("").rfind("libcurl/", 0), 0u);
    EXPECT_FALSE(request.Header("Cookie"));
    EXPECT_FALSE(request.Header("Authorization"));
    EXPECT_FALSE(request.Header("Expect"));
}

TEST_F(HttpClientTest, GetReturnsAtOnceAndItsThreadWaitsForTheDispatchedWork)
{
    const auto server = StartServer(Answer(Slow(500ms)));
    Harness h;
    const auto started = Clock::now();
    h.client->Get(server->Url());
    EXPECT_LT(Clock::now() - started, 300ms);
    EXPECT_EQ(h.client->RunningRequests(), 1u);

    ASSERT_TRUE(h.queue.WaitForWork(10s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(h.client->RunningRequests(), 1u) << "the request's thread ended before its work ran";
    EXPECT_TRUE(h.events.Calls.empty());

    ASSERT_TRUE(h.queue.RunNext());
    EXPECT_TRUE(h.WaitUntilIdle());
    EXPECT_EQ(h.events.Calls, std::vector<std::string> { "1:completed 200 OK" });
}

TEST_F(HttpClientTest, RepliesAreDecodedToUtf8FromTheirCharSet)
{
    struct Case {
        const char* Name;
        std::string ContentType;
        std::string Bytes;
        std::string CharSet;
        std::string Body;
    };
    const std::string bad = "\xEF\xBF\xBD"; // U+FFFD
    const Case cases[] = {
        { "windows-1251", "text/plain; charset=windows-1251", "\xCF\xF0\xE8\xE2\xB3\xF2", "windows-1251",
            "Привіт" },
        { "quoted KOI8-U", "text/plain;charset=\"KOI8-U\"", "\xF0\xD2\xC9\xD7\xA6\xD4", "KOI8-U", "Привіт" },
        { "byte with no character in windows-1251", "text/plain; charset=Windows-1251", "a\x98|b",
            "Windows-1251", "a" + bad + "|b" },
        { "no charset: UTF-8", "text/plain", "Привіт", "", "Привіт" },
        { "no content type", "", "ok", "", "ok" },
        // Overlong forms, a surrogate, a cut-off sequence: one U+FFFD for each byte that cannot start a
        // character, and one for each start whose sequence breaks off.
        { "invalid UTF-8 replaced", "text/xml; charset=UTF-8",
            "a\xC0\xAF|b\xED\xA0\x80|c\xF0\x9F\x98\x80|d\xE2\x82|e\xE0\x80\xAF", "UTF-8",
            "a" + bad + bad + "|b" + bad + bad + bad + "|c\xF0\x9F\x98\x80|d" + bad + "|e" + bad + bad
                + bad },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ScriptedAnswer answer = Reply(c.Bytes);
        if (!c.ContentType.empty())
            answer.Headers = { { "Content-Type", c.ContentType } };
        const auto server = StartServer(Answer(answer));
        Harness h;
        ASSERT_TRUE(h.Get(server->Url()));
        ASSERT_EQ(h.events.Calls, std::vector<std::string> { "1:completed 200 OK" });
        EXPECT_EQ(h.events.LastReply.CharSet, c.CharSet);
        EXPECT_EQ(h.events.LastReply.Body, c.Body);
    }
}

TEST_F(HttpClientTest, AnyStatusIsAReplyWithItsReasonPhraseAndRedirectsAreNotFollowed)
{
    struct Case {
        int Status;
        std::string Reason;
        HeaderList Headers;
    };
    const Case cases[] = {
        { 404, "Not Found", {} }, { 500, "Internal Server Error", {} }, { 502, "Bad Gateway", {} },
        { 302, "Found", { { "Location", "/elsewhere" } } },
        { 401, "Unauthorized",
            { { "WWW-Authenticate", "Basic realm=\"Quillmark\"" } } }, // no credentials given
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Status);
        const auto server = StartServer(Answer(Reply("тіло", c.Headers, c.Status, c.Reason)));
        Harness h;
        ASSERT_TRUE(h.Get(server->Url("/first")));
        EXPECT_EQ(h.events.Calls,
            std::vector<std::string> { "1:completed " + std::to_string(c.Status) + " " + c.Reason });
        EXPECT_EQ(h.events.LastReply.Body, "тіло");
        EXPECT_EQ(server->Requests().size(), 1u);
    }
}

TEST_F(HttpClientTest, FailuresAreOneErrorFollowedByItsExceptionInOneDispatch)
{
    // Configures the client and gives the address to get.
    using Start = std::function<std::string(HttpClient&, const TestHttpsServer&)>;
    const Start serverUrl = [](HttpClient&, const TestHttpsServer& Server) { return Server.Url(); };
    const auto address
        = [](std::string Url) { return [Url](HttpClient&, const TestHttpsServer&) { return Url; }; };
    const auto configured = [](std::function<void(HttpClient&)> Configure) {
        return [Configure](HttpClient& Client, const TestHttpsServer& Server) {
            Configure(Client);
            return Server.Url();
        };
    };
    const std::string missingCa = certificates.Folder + "/missing.pem";
    const std::string notPem = certificates.Folder + "/not-a-certificate.pem";
    std::ofstream(notPem) << "not a certificate\n";
    const std::string refused = "https://127.0.0.1:" + std::to_string(ClosedPort()) + "/";

    struct Case {
        const char* Name;
        ScriptedAnswer Answer; // of a server with the test CA's certificate
        bool Untrusted; // the server has the self-signed certificate instead
        Start Begin;
        HttpFailureKind Kind;
        std::string Text; // the start of the failure text
        bool TransportDetail; // the text ends with the transport's detail in parentheses
    };
    const auto other = HttpFailureKind::Other;
    const Case cases[] = {
        { "connection refused", {}, false, address(refused), HttpFailureKind::CannotConnect,
            "Не вдалося з'єднатися із сервером (", true },
        { "time-out", Slow(5s), false,
            configured([](HttpClient& Client) { Client.SetResponseTimeout(300ms); }),
            HttpFailureKind::TimedOut, "Сервер не відповів за відведений час (", true },
        { "unresolvable host", {}, false, address("https://quillmark-test.invalid/"),
            HttpFailureKind::NameNotResolved, "Не вдалося знайти сервер за його іменем (", true },
        { "untrusted certificate", {}, true, serverUrl, other,
            "Сертифікат сервера не пройшов перевірку; з'єднання не встановлено (", true },
        { "the test CA is trusted only as the extra CA file", {}, false,
            configured([](HttpClient& Client) { Client.SetExtraCaFile(""); }), other,
            "Сертифікат сервера не пройшов перевірку", true },
        { "unreadable extra CA file", {}, false,
            configured([missingCa](HttpClient& Client) { Client.SetExtraCaFile(missingCa); }), other,
            "Не вдалося прочитати додатковий файл кореневих сертифікатів «" + missingCa + "» (", true },
        { "extra CA file with no certificate", {}, false,
            configured([notPem](HttpClient& Client) { Client.SetExtraCaFile(notPem); }), other,
            "Не вдалося прочитати додатковий файл кореневих сертифікатів «" + notPem + "» (", true },
        { "http://", {}, false,
            [](HttpClient&, const TestHttpsServer& Server) {
                return "http://127.0.0.1:" + std::to_string(Server.Port()) + "/";
            },
            other, "Дозволено лише адреси https://", true },
        { "ftp://", {}, false, address("ftp://127.0.0.1/"), other, "Дозволено лише адреси https://", true },
        { "empty address", {}, false, address(""), other, "Неправильна адреса сервера", true },
        { "not an address", {}, false, address("сервер компанії"), other, "Неправильна адреса сервера",
            true },
        { "connection closed without a reply", Hangup(), false, serverUrl, other,
            "З'єднання із сервером обірвалося, відповіді не отримано (", true },
        { "unknown charset", Reply("x", { { "Content-Type", "text/plain; charset=x-quillmark-unknown" } }),
            false, serverUrl, other, "Відповідь сервера в невідомому кодуванні: x-quillmark-unknown", false },
        { "body above the limit, length announced", Reply(std::string(2000, 'x')), false,
            configured([](HttpClient& Client) { Client.SetMaxReplyBytes(1024); }), other,
            "Відповідь сервера перевищує 1 КБ; її не прийнято", false },
        { "1 MiB of line breaks and one more byte: above the default limit",
            Reply(std::string(1024 * 1024, '\r') + "x", { { "Transfer-Encoding", "chunked" } }), false,
            serverUrl, other, "Відповідь сервера перевищує 1 МБ; її не прийнято", false },
        { "body above the limit, chunked",
            Reply(std::string(3000, 'x'), { { "Transfer-Encoding", "chunked" } }), false,
            configured([](HttpClient& Client) { Client.SetMaxReplyBytes(1000); }), other,
            "Відповідь сервера перевищує 1000 Б; її не прийнято", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto server = c.Untrusted
            ? std::make_unique<TestHttpsServer>(certificates.UntrustedCertificate, certificates.UntrustedKey)
            : StartServer(Answer(c.Answer));
        Harness h;
        ASSERT_TRUE(h.Get(c.Begin(*h.client, *server)));
        ASSERT_EQ(h.events.Calls.size(), 2u) << ::testing::PrintToString(h.events.Calls);
        const std::string error = h.events.Calls[0];
        const std::string errorStart = "1:error " + KindName(c.Kind) + " ";
        ASSERT_EQ(error.rfind(errorStart, 0), 0u) << error;
        const std::string text = error.substr(errorStart.size());
        EXPECT_EQ(text.rfind(c.Text, 0), 0u) << text;
        EXPECT_EQ(text.back() == ')', c.TransportDetail) << text;
        EXPECT_EQ(h.events.Calls[1], "1:exception " + text);
    }
}

TEST_F(HttpClientTest, AThrowingRequestCompletedBecomesAFailureOfTheSameRequest)
{
    struct Case {
        const char* Name;
        bool Post;
        std::function<void()> Throw;
        std::string Text;
    };
    const Case cases[] = {
        { "get, std::exception", false, [] { throw std::runtime_error("обробник не впорався"); },
            "обробник не впорався" },
        { "get, anything else", false, [] { throw 42; },
            "Невідома помилка під час обробки відповіді сервера" },
        { "post, std::exception", true, [] { throw std::runtime_error("обробник не впорався"); },
            "обробник не впорався" },
        { "post, anything else", true, [] { throw 42; },
            "Невідома помилка під час обробки відповіді сервера" },
    };
    const auto server = StartServer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        Harness h;
        h.events.OnCompleted = c.Throw;
        std::string dispatch = "1:";
        if (c.Post) {
            EXPECT_FALSE(h.client->Post(server->Url(), "тіло"));
            dispatch = "0:";
        } else {
            ASSERT_TRUE(h.Get(server->Url()));
        }
        EXPECT_EQ(h.events.Calls,
            (std::vector<std::string> { dispatch + "completed 200 OK", dispatch + "error Other " + c.Text,
                dispatch + "exception " + c.Text }));
    }
}

TEST_F(HttpClientTest, PostSendsTheBodyByteForByteAndReportsBeforeReturning)
{
    const auto server = StartServer(Answer(Reply(
        "\xCF\xF0\xE8\xE9\xED\xFF\xF2\xEE", { { "Content-Type", "text/plain; charset=windows-1251" } })));
    // Above the size (1 MiB) from which libcurl would ask for "100-continue".
    std::string body(1024 * 1024 + 3000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7);
    body += "\r\n\r\nПідписано";

    Harness h;
    const auto reply = h.client->Post(server->Url("/sign?Kind=Result"), body);
    EXPECT_EQ(h.events.Calls, std::vector<std::string> { "0:completed 200 OK" });
    EXPECT_EQ(h.events.CompletedThread, std::this_thread::get_id());
    EXPECT_EQ(h.queue.Pending(), 0u);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->Body, "Прийнято");

    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].Method, "POST");
    EXPECT_EQ(requests[0].Target, "/sign?Kind=Result");
    EXPECT_TRUE(requests[0].Body == body) << "the body changed on the way";
    EXPECT_EQ(requests[0].Header("Content-Length"), std::to_string(body.size()));
    EXPECT_FALSE(requests[0].Header("Content-Type"));
    EXPECT_FALSE(requests[0].Header("Expect"));
    EXPECT_EQ(requests[0].Header("Accept-Charset"), "UTF-8");
}

TEST_F(HttpClientTest, AFailedPostReportsBeforeReturningNothing)
{
    Harness h;
    const auto reply = h.client->Post("https://127.0.0.1:" + std::to_string(ClosedPort()) + "/", "x");
    EXPECT_FALSE(reply);
    ASSERT_EQ(h.events.Calls.size(), 2u);
    EXPECT_EQ(h.events.Calls[0].rfind("0:error CannotConnect ", 0), 0u) << h.events.Calls[0];
    EXPECT_EQ(h.events.Calls[1].rfind("0:exception ", 0), 0u) << h.events.Calls[1];
    EXPECT_EQ(h.queue.Pending(), 0u);
}

TEST_F(HttpClientTest, TheAddressIsPercentEncodedForTheWire)
{
    const auto server = StartServer();
    Harness h;
    ASSERT_TRUE(h.Get(server->Url("/exchange?Command=List&State=Not active&Version=02.06&Name=Стан"
                                  "&Kept=%20%2f&Lone=100%&Odd=\"<>\\^`{|}\"")));
    ASSERT_EQ(server->Requests().size(), 1u);
    EXPECT_EQ(server->Requests()[0].Target,
        "/exchange?Command=List&State=Not%20active&Version=02.06&Name=%D0%A1%D1%82%D0%B0%D0%BD"
        "&Kept=%20%2f&Lone=100%25&Odd=%22%3C%3E%5C%5E%60%7B%7C%7D%22");
}

TEST_F(HttpClientTest, CredentialsAreSentOnlyAfterTheServersChallenge)
{
    const auto challenge = [](const RecordedRequest& Request) {
        if (!Request.Header("Authorization"))
            return Reply("ні", { { "WWW-Authenticate", "Basic realm=\"Quillmark\"" } }, 401, "Unauthorized");
        return Reply("так");
    };
    for (const bool post : { false, true }) {
        SCOPED_TRACE(post ? "post" : "get");
        const auto server = StartServer(challenge);
        Harness h;
        h.events.Credentials = { "operator", "s3cret" };
        if (post) {
            const auto reply = h.client->Post(server->Url("/result"), "тіло запиту");
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->Body, "так");
        } else {
            ASSERT_TRUE(h.Get(server->Url("/result")));
            EXPECT_EQ(h.events.LastReply.Body, "так");
        }
        EXPECT_EQ(h.events.CredentialsThread, std::this_thread::get_id());
        EXPECT_EQ(h.events.Calls,
            std::vector<std::string> { (post ? "0:" : "1:") + std::string("completed 200 OK") });

        const auto requests = server->Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_FALSE(requests[0].Header("Authorization")) << "credentials sent before the challenge";
        EXPECT_EQ(requests[1].Header("Authorization"), "Basic b3BlcmF0b3I6czNjcmV0");
        if (post) {
            EXPECT_EQ(requests[1].Body, "тіло запиту");
        }
    }
}

TEST_F(HttpClientTest, SettingsAreTakenWhenARequestStarts)
{
    const auto server = StartServer(Answer(Slow(700ms, "довга відповідь")));
    Harness h;
    h.client->Get(server->Url());
    ASSERT_TRUE(server->WaitForRequests(1, 10s));
    h.client->SetResponseTimeout(100ms);
    h.client->SetMaxReplyBytes(1);
    h.client->SetExtraCaFile(certificates.Folder + "/missing.pem");
    h.client->SetProxy("127.0.0.1", ClosedPort());
    ASSERT_TRUE(h.queue.RunNext());
    EXPECT_EQ(h.events.Calls, std::vector<std::string> { "1:completed 200 OK" });
    EXPECT_EQ(h.client->ResponseTimeout(), 100ms);
}

TEST_F(HttpClientTest, AProxyIsUsedOnlyWithBothAHostAndAPort)
{
    struct Case {
        std::string Host;
        int Port;
        bool ThroughTheDeadProxy;
    };
    const int deadPort = ClosedPort();
    const Case cases[] = {
        { "127.0.0.1", deadPort, true },
        { "", deadPort, false },
        { "127.0.0.1", 0, false },
    };
    const auto server = StartServer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Host + ":" + std::to_string(c.Port));
        Harness h;
        h.client->SetProxy(c.Host, c.Port);
        ASSERT_TRUE(h.Get(server->Url()));
        ASSERT_FALSE(h.events.Calls.empty());
        const std::string expected = c.ThroughTheDeadProxy ? "1:error CannotConnect " : "1:completed 200 OK";
        EXPECT_EQ(h.events.Calls[0].rfind(expected, 0), 0u) << h.events.Calls[0];
    }
}

TEST_F(HttpClientTest, RequestsGoThroughAnHttpProxyWithConnect)
{
    if (::access(TinyProxy::Program, X_OK) != 0)
        GTEST_SKIP() << "tinyproxy is not installed";
    const TinyProxy proxy(certificates.Folder);
    ASSERT_TRUE(proxy.Running()) << "tinyproxy did not start";
    const auto server = StartServer(Answer(Reply("через проксі")));
    const std::string connect = "CONNECT 127.0.0.1:" + std::to_string(server->Port());

    // The proxy of our own settings.
    Harness h;
    h.client->SetProxy("127.0.0.1", proxy.Port());
    ASSERT_TRUE(h.Get(server->Url("/via-settings")));
    EXPECT_EQ(h.events.Calls, std::vector<std::string> { "1:completed 200 OK" });
    EXPECT_EQ(h.events.LastReply.Body, "через проксі");
    EXPECT_EQ(proxy.WaitForLogLines(connect, 1), 1u);

    // With none set, the environment's.
    ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.Port())).c_str(), 1);
    h.client->SetProxy("", 0);
    const bool done = h.Get(server->Url("/via-environment"));
    ::unsetenv("https_proxy");
    ASSERT_TRUE(done);
    EXPECT_EQ(h.events.Calls.back(), "2:completed 200 OK");
    EXPECT_EQ(proxy.WaitForLogLines(connect, 2), 2u);

    const auto requests = server->Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].Target, "/via-settings");
    EXPECT_EQ(requests[1].Target, "/via-environment");
}

TEST_F(HttpClientTest, ShutdownLetsRunningGetsFinishWithinTheGraceSilentlyThenCutsThemOff)
{
    struct Case {
        const char* Name;
        std::chrono::milliseconds ServerDelay;
        std::chrono::milliseconds Grace;
        std::chrono::milliseconds AtLeast;
        std::chrono::milliseconds AtMost;
    };
    const Case cases[] = {
        { "finishes within the grace", 300ms, 10s, 200ms, 3s },
        { "cut off after the grace", 20s, 500ms, 450ms, 2500ms },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto server = StartServer(Answer(Slow(c.ServerDelay)));
        Harness h;
        h.client->Get(server->Url());
        ASSERT_TRUE(server->WaitForRequests(1, 10s));

        const auto started = Clock::now();
        h.client->Shutdown(c.Grace);
        const auto took = Clock::now() - started;
        EXPECT_GE(took, c.AtLeast);
        EXPECT_LE(took, c.AtMost);
        EXPECT_EQ(h.client->RunningRequests(), 0u);
        EXPECT_EQ(h.queue.Pending(), 0u) << "something was dispatched after Shutdown";

        // Nothing new starts.
        h.client->Get(server->Url("/after"));
        EXPECT_FALSE(h.client->Post(server->Url("/after"), "x"));
        EXPECT_EQ(h.client->RunningRequests(), 0u);
        h.client->Shutdown(1s); // again: nothing to do
        EXPECT_TRUE(h.events.Calls.empty());
        EXPECT_EQ(h.queue.Pending(), 0u);
        EXPECT_EQ(server->Requests().size(), 1u);
    }
}

// A post waits on the thread that made it (the exchange's worker); a stop does not wait for its
// server, whatever grace the GETs get.
TEST_F(HttpClientTest, ShutdownCutsARunningPostOffAtOnce)
{
    const auto server = StartServer(Answer(Slow(30s)));
    Harness h;
    std::optional<HttpReply> reply = HttpReply {};
    std::atomic<bool> returned = false;
    std::thread poster([&] {
        reply = h.client->Post(server->Url("/post"), "data");
        returned = true;
    });
    ASSERT_TRUE(server->WaitForRequests(1, 10s));
    const auto started = Clock::now();
    h.client->Shutdown(10s);
    poster.join();
    EXPECT_LE(Clock::now() - started, 1s);
    EXPECT_TRUE(returned);
    EXPECT_FALSE(reply);
    EXPECT_TRUE(h.events.Calls.empty()) << "a post cut off by the stop reports nothing";
}

TEST_F(HttpClientTest, WorkDispatchedBeforeTheClientWasDestroyedDoesNothing)
{
    const auto server = StartServer();
    Harness h;
    h.client->Get(server->Url());
    ASSERT_TRUE(h.queue.WaitForWork(10s));

    const auto started = Clock::now();
    h.client.reset();
    EXPECT_LT(Clock::now() - started, 1s) << "the destructor waited for work that cannot run meanwhile";

    ASSERT_TRUE(h.queue.RunNext(0ms));
    EXPECT_TRUE(h.events.Calls.empty());
}

} // namespace

// libcurl is loaded at the first request: a file that cannot be loaded, or that lacks a function
// the client calls, is refused with the reason, which the failed request then reports.
TEST(CurlLibraryTest, EveryFunctionIsFoundOrTheReasonIsGiven)
{
    std::string error;
    const std::unique_ptr<CurlLibrary> curl = LoadCurlLibrary(CurlLibraryFile, error);
    ASSERT_TRUE(curl) << error;
    EXPECT_NE(curl->easy_setopt, nullptr);
    EXPECT_NE(curl->ssl_ctx_set1_cert_store, nullptr);

    const struct {
        const char* File;
        const char* Reason;
    } refused[] = {
        { "libquillmark-absent.so.4", "libquillmark-absent.so.4" },
        { "libz.so.1", "у бібліотеці немає функції curl_global_init" },
    };
    for (const auto& c : refused) {
        error.clear();
        EXPECT_FALSE(LoadCurlLibrary(c.File, error)) << c.File;
        EXPECT_NE(error.find(c.Reason), std::string::npos) << error;
    }
    const std::string text = CurlUnavailableText(error);
    EXPECT_EQ(text.rfind("Не вдалося завантажити бібліотеку libcurl (libcurl.so.4)", 0), 0u) << text;
    EXPECT_NE(text.find(error), std::string::npos) << text;
}
