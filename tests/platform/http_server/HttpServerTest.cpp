/*
 * Tests HttpServer over real sockets, using curl as an ordinary client and RawClient where exact
 * bytes, stalls or half-sent requests matter. A test puts its handlers into TestEvents, starts the
 * server through the fixture, sends requests and then compares the replies and the recorded event
 * strings. Handlers run on the server's threads, so they are set between requests, and what they
 * capture is read once the reply or the stop shows that they are done. Promises, condition
 * variables and bounded polling put concurrent steps in order. The last tests cover the head
 * parser without a connection and the bound on threads.
 */
#include "platform/http_server/HttpServer.h"
#include "platform/http_server/RequestHead.h"
#include "support/RawClient.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Events whose request handlers a test sets, and which keep every report.
class TestEvents : public HttpServerEvents {
public:
    // These are called without a lock, so a test must not change them while a request is running.
    // One left empty lets the server send its default reply.
    std::function<void(HttpRequest&, HttpResponse&)> OnGet;
    std::function<void(HttpRequest&, HttpResponse&)> OnOther;
    std::function<void(HttpRequest&, HttpResponse&, const std::string&)> OnError;

    void CommandGet(HttpRequest& Request, HttpResponse& Response) override
    {
        // Recorded before the handler runs, so the call is visible even when the handler blocks or
        // throws.
        Record("get " + Request.Method);
        if (OnGet)
            OnGet(Request, Response);
    }
    void CommandOther(HttpRequest& Request, HttpResponse& Response) override
    {
        Record("other " + Request.Method);
        if (OnOther)
            OnOther(Request, Response);
    }
    void CommandError(HttpRequest& Request, HttpResponse& Response, const std::string& Message) override
    {
        Record("error " + Message);
        if (OnError)
            OnError(Request, Response, Message);
    }
    void Exception(const std::string& Message) override { Record("exception " + Message); }
    void ListenException(const std::string& Message) override { Record("listen " + Message); }
    void Status(const std::string& Text) override { Record("status " + Text); }

    std::vector<std::string> Calls()
    {
        // The copy lets the caller walk the list while connection threads keep adding to it.
        std::lock_guard lock(mutex);
        return calls;
    }

    // Waits until a call starting with Prefix has been made; that call, or empty after Timeout.
    std::string WaitFor(const std::string& Prefix, std::chrono::milliseconds Timeout = 5s)
    {
        std::unique_lock lock(mutex);
        std::string found;
        // The whole list is searched each time, so a call made before the wait began is found at
        // once.
        changed.wait_for(lock, Timeout, [&] {
            for (const auto& call : calls) {
                // Searching backwards from position 0 can match only at the very start, which
                // makes this a "starts with" test.
                if (call.rfind(Prefix, 0) == 0) {
                    found = call;
                    return true;
                }
            }
            return false;
        });
        return found;
    }

    bool Called(const std::string& Prefix)
    {
        // Looks just once. A report that may come after the reply needs WaitFor instead.
        for (const auto& call : Calls()) {
            if (call.rfind(Prefix, 0) == 0)
                return true;
        }
        return false;
    }

private:
    void Record(std::string Call)
    {
        std::lock_guard lock(mutex);
        calls.push_back(std::move(Call));
        changed.notify_all();
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> calls;
};

HttpServerOptions TestOptions()
{
    HttpServerOptions options;
    options.BindAddresses = { "127.0.0.1" };
    // Port 0 lets the system pick a free one; Start returns the number it picked.
    options.Port = 0;
    options.HeaderTimeout = 3s;
    options.BodyTimeout = 3s;
    options.WriteTimeout = 3s;
    options.LingerTimeout = 1s;
    return options;
}

std::string Exchange(std::uint16_t Port, std::string_view Request)
{
    // A new connection for each request: the server's replies say "Connection: close", so reading
    // to the end gives one whole reply.
    RawClient client(Port);
    client.Send(Request);
    return client.ReadAll();
}

struct CurlReply {
    CURLcode Result = CURLE_OK;
    std::string StatusLine;
    std::map<std::string, std::string> Headers; // names in lower case
    std::string Body;
    long Code = 0;
};

std::size_t CollectBody(char* Data, std::size_t Size, std::size_t Count, void* Into)
{
    // curl may deliver a body in several pieces, so they are appended. Returning any other count
    // than the one offered would make curl abort the transfer.
    static_cast<std::string*>(Into)->append(Data, Size * Count);
    return Size * Count;
}

std::size_t CollectHeader(char* Data, std::size_t Size, std::size_t Count, void* Into)
{
    auto* reply = static_cast<CurlReply*>(Into);
    // curl does not end the data with a zero byte, so the length has to be given.
    std::string line(Data, Size * Count);
    // The empty line that closes the header becomes an empty string here and matches neither
    // branch below.
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    if (line.rfind("HTTP/", 0) == 0) {
        reply->StatusLine = line; // the last status line wins, after a "100 Continue"
        // Drops the fields of an interim reply, so that only those of the final one are kept.
        reply->Headers.clear();
    } else if (const auto colon = line.find(':'); colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // "Content-Type: text/html" is stored as "content-type" with "text/html". A repeated field
        // keeps its last value.
        reply->Headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
    }
    return Size * Count;
}

CurlReply Curl(const std::string& Method, const std::string& Url, const std::string* Body = nullptr)
{
    CurlReply reply;
    CURL* curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, Url.c_str());
    // A server that hangs gives a failed Result after 10 seconds instead of blocking the test run.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L);
    // Needed because tests call this from several threads at once, and signals used for time-outs
    // are not thread-safe.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Ignores any proxy set in the environment, which could otherwise take the loopback requests.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectBody);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.Body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
    // With this option curl sends HEAD and expects no body. Naming HEAD as a custom method would
    // leave it waiting for Content-Length bytes that never come.
    if (Method == "HEAD")
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    else if (Method != "GET")
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, Method.c_str());
    if (Body) {
        // curl keeps the pointer without copying, so Body must live until the transfer ends. The
        // size is passed separately because the body may contain zero bytes.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, Body->data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Body->size()));
    }
    reply.Result = curl_easy_perform(curl);
    // Stays 0 when no reply arrived.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.Code);
    curl_easy_cleanup(curl);
    return reply;
}

std::string Url(std::uint16_t Port, const std::string& Path = "/")
{
    return "http://127.0.0.1:" + std::to_string(Port) + Path;
}

// What the endpoint sets on its own replies.
void PlainText(HttpResponse& Response, int Code, std::string Reason)
{
    // Content is left alone: a handler that sets none gets the default page, and the server then
    // replaces this content type with the page's own.
    Response.StatusCode = Code;
    Response.ReasonPhrase = std::move(Reason);
    Response.ContentType = "text/plain; charset=UTF-8";
    Response.ContentEncoding = "utf-8";
}

class HttpServerTest : public ::testing::Test {
protected:
    // Done once for the suite, before any test starts threads that use curl.
    static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
    static void TearDownTestSuite() { curl_global_cleanup(); }

    // Starts the server on a free loopback port.
    std::uint16_t Start(HttpServerOptions Options = TestOptions())
    {
        // Assigning here destroys a server left from an earlier call, but only after the new one
        // has been built.
        server = std::make_unique<HttpServer>(events, std::move(Options));
        // A fatal assertion needs a function returning void, so the failure is only recorded and
        // the test goes on.
        if (!server->Start())
            ADD_FAILURE() << "the server did not start";
        return server->Port();
    }

    // Declared before the server and so destroyed after it, because the server still reports its
    // stop to these events from its destructor.
    TestEvents events;
    std::unique_ptr<HttpServer> server;
};

// The exact bytes on the wire for the replies the endpoint makes.
TEST_F(HttpServerTest, RepliesGoOutExactlyAsSet)
{
    struct Case {
        const char* Name;
        std::string Method;
        std::function<void(HttpResponse&)> Fill;
        std::string Expected;
    };
    // The default page repeats the status code and the reason, as the 200 and 205 pages show.
    const std::string page200 = "<HTML><BODY><B>200 OK</B></BODY></HTML>";
    const std::string page205 = "<HTML><BODY><B>205 ERROR</B></BODY></HTML>";
    const std::vector<Case> cases = {
        { "default page", "GET", [](HttpResponse&) {},
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; "
            "charset=utf-8\r\nContent-Length: "
                + std::to_string(page200.size()) + "\r\n\r\n" + page200 },
        { "default page, headers only", "HEAD", [](HttpResponse&) {},
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; "
            "charset=utf-8\r\nContent-Length: "
                + std::to_string(page200.size()) + "\r\n\r\n" },
        { "no content: default page, encoding kept", "POST",
            [](HttpResponse& r) { PlainText(r, 205, "ERROR"); },
            "HTTP/1.1 205 ERROR\r\nConnection: close\r\nContent-Type: text/html; charset=utf-8\r\n"
            "Content-Encoding: utf-8\r\nContent-Length: "
                + std::to_string(page205.size()) + "\r\n\r\n" + page205 },
        { "content", "POST",
            [](HttpResponse& r) {
                PlainText(r, 203, "ERROR");
                r.Content = "QUJD";
                r.ContentLength = 4;
            },
            "HTTP/1.1 203 ERROR\r\nConnection: close\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            "Content-Encoding: utf-8\r\nContent-Length: 4\r\n\r\nQUJD" },
        { "length 0, no body", "POST",
            [](HttpResponse& r) {
                // A length of 0 asks for an empty body. Left unset, as in the 205 case above, it
                // would bring in the default page.
                PlainText(r, 204, "BUSY");
                r.ContentLength = 0;
            },
            "HTTP/1.1 204 BUSY\r\nConnection: close\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            "Content-Encoding: utf-8\r\nContent-Length: 0\r\n\r\n" },
        { "length set too short", "POST",
            [](HttpResponse& r) {
                r.Content = "abcdef";
                // The real size wins: six bytes of content go out with length 6, not 2, so the
                // client does not lose the tail.
                r.ContentLength = 2;
            },
            "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 6\r\n\r\nabcdef" },
        { "usual reason when none is set", "GET",
            [](HttpResponse& r) {
                // The reason is left untouched here, and the reply is still expected to say "Not
                // Found".
                r.StatusCode = 404;
                r.Content = "x";
            },
            "HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx" },
        { "no header lines slip in", "GET",
            [](HttpResponse& r) {
                // The carriage return and the line feed each turn into a space, hence the two
                // spaces in the expected status line.
                r.ReasonPhrase = "OK\r\nX-Evil: 1";
                r.Content = "x";
                // Of these only X-Good goes out. A value with a line break and a name with a space
                // are dropped, and so are Content-Length and Connection, which the server writes
                // itself.
                r.Headers = { { "X-Good", "yes" }, { "X-Bad", "a\r\nX-Evil: 2" }, { "Bad Name", "b" },
                    { "Content-Length", "99" }, { "Connection", "keep-alive" } };
            },
            "HTTP/1.1 200 OK  X-Evil: 1\r\nConnection: close\r\nX-Good: yes\r\nContent-Length: 1\r\n\r\nx" },
    };
    std::function<void(HttpResponse&)> fill;
    // The handler goes through fill, so one running server handles the whole table; fill changes
    // only after the previous exchange has ended.
    events.OnGet = [&](HttpRequest&, HttpResponse& Response) { fill(Response); };
    const std::uint16_t port = Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        fill = c.Fill;
        EXPECT_EQ(Exchange(port, c.Method + " / HTTP/1.1\r\nHost: localhost\r\n\r\n"), c.Expected);
    }
}

// The parts of a request as the handler sees them.
TEST_F(HttpServerTest, HandlerSeesTheRequestAsSent)
{
    struct Case {
        std::string Target;
        std::string Path;
        std::string Query;
    };
    // The path is percent-decoded and the query is left raw. "%D0%9A" becomes two bytes and "%20"
    // a space, "+" stays a plus, and broken escapes such as "%zz" and "%4" stay as written. The
    // first "?" splits, so "/a?b?c" gives the query "b?c". A full URL loses its scheme and host,
    // and an empty path becomes "/".
    const std::vector<Case> cases = {
        { "/SignExternal?pass&12", "/SignExternal", "pass&12" },
        { "/SignExternal/", "/SignExternal/", "" },
        { "/", "/", "" },
        { "/%D0%9A%20x+y?%20p%20+q&3", "/\xD0\x9A x+y", "%20p%20+q&3" },
        { "/bad%zz%4", "/bad%zz%4", "" },
        { "/a?b?c", "/a", "b?c" },
        { "http://localhost:1/Sign?p&1", "/Sign", "p&1" },
        { "http://localhost?p", "/", "p" },
    };
    HttpRequest seen;
    events.OnGet = [&](HttpRequest& Request, HttpResponse&) { seen = Request; };
    const std::uint16_t port = Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Target);
        // The method is sent in lower case on purpose; the handler must see it as "POST".
        Exchange(port, "post " + c.Target + " HTTP/1.1\r\nHost: localhost\r\nX-Test: One\r\n\r\n");
        EXPECT_EQ(seen.Method, "POST");
        EXPECT_EQ(seen.Target, c.Target);
        EXPECT_EQ(seen.Path, c.Path);
        EXPECT_EQ(seen.Query, c.Query);
    }
    // From here on seen holds the last request of the loop. Header names match in any case, and a
    // missing one gives nullopt.
    EXPECT_EQ(seen.Header("x-TEST"), "One");
    EXPECT_EQ(seen.Header("Origin"), std::nullopt);
    // -1 means that no Content-Length was sent, which the request below tells apart from a length
    // of 0.
    EXPECT_EQ(seen.ContentLength, -1);
    // The version is one number, major times ten plus minor: 11 for HTTP/1.1 and 10 for HTTP/1.0.
    EXPECT_EQ(seen.Version, 11);
    EXPECT_EQ(seen.PeerAddress, "127.0.0.1");
    EXPECT_NE(seen.PeerPort, 0);
    EXPECT_EQ(seen.LocalAddress, "127.0.0.1");
    EXPECT_EQ(seen.LocalPort, port);

    Exchange(port, "POST /x HTTP/1.0\r\nContent-Length: 0\r\n\r\n");
    EXPECT_EQ(seen.ContentLength, 0);
    EXPECT_EQ(seen.Version, 10);
}

TEST_F(HttpServerTest, MethodsGoToTheirEvents)
{
    const std::uint16_t port = Start();
    // GET, HEAD and POST share CommandGet, and everything else goes to CommandOther, even an
    // unknown method such as FOO. "post" and "Get" show that the method is put in upper case
    // before the choice is made.
    const std::vector<std::pair<std::string, std::string>> cases = {
        { "GET", "get GET" },
        { "HEAD", "get HEAD" },
        { "POST", "get POST" },
        { "post", "get POST" },
        { "Get", "get GET" },
        { "PUT", "other PUT" },
        { "DELETE", "other DELETE" },
        { "OPTIONS", "other OPTIONS" },
        { "PATCH", "other PATCH" },
        { "FOO", "other FOO" },
    };
    for (const auto& [method, event] : cases) {
        Exchange(port, method + " / HTTP/1.1\r\n\r\n");
        // The event is recorded before the reply is sent, so it is in the list once the exchange
        // returns.
        EXPECT_EQ(events.Calls().back(), event) << method;
    }
    // With curl as well, as callers send it.
    const CurlReply put = Curl("PUT", Url(port));
    EXPECT_EQ(put.StatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(events.Calls().back(), "other PUT");
}

// The largest body is read whole into the zero-filled buffer, through curl (which asks
// "Expect: 100-continue" for a body this size).
TEST_F(HttpServerTest, BodyAtTheLimitIsRead)
{
    std::string body(50000, 'a');
    // A repeating alphabet shows up lost or shifted pieces, which a body of equal letters would
    // hide.
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>('a' + i % 26);
    // A zero byte inside the body tells reading by length from reading as text.
    body[10] = '\0';
    std::string received;
    std::vector<char> buffer;
    events.OnGet = [&](HttpRequest& Request, HttpResponse& Response) {
        Request.ReadBody();
        // Body and buffer are copied out because the test checks them after the handler has
        // returned.
        received = Request.Body();
        buffer = Request.BodyBuffer();
        PlainText(Response, 200, "OK");
        Response.Content = std::to_string(Request.Body().size());
    };
    const std::uint16_t port = Start();
    const CurlReply reply = Curl("POST", Url(port, "/SignExternal?p&50000"), &body);
    ASSERT_EQ(reply.Result, CURLE_OK) << curl_easy_strerror(reply.Result);
    EXPECT_EQ(reply.StatusLine, "HTTP/1.1 200 OK");
    EXPECT_EQ(reply.Body, "50000");
    EXPECT_EQ(received, body);
    // The 50000 bytes of the body plus one that stays zero, so the buffer can also be read as a C
    // string.
    ASSERT_EQ(buffer.size(), 50001u);
    EXPECT_EQ(buffer.back(), '\0');
    // The zero byte at index 10 ends the text, which leaves the first ten characters.
    EXPECT_EQ(std::string(buffer.data()), body.substr(0, 10)); // as text, up to the first zero byte
}

TEST_F(HttpServerTest, ContinueIsSentOnlyWhenTheBodyIsWanted)
{
    events.OnGet = [&](HttpRequest& Request, HttpResponse& Response) {
        Request.ReadBody();
        Response.Content = std::string(Request.Body());
    };
    const std::uint16_t port = Start();
    RawClient client(port);
    // Only the head is sent, so ReadBody has to ask for the rest before it can return.
    client.Send("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    // The interim reply is exactly 25 bytes long. Reading just those leaves the final reply for
    // ReadAll, and the body follows only after the server has asked for it.
    EXPECT_EQ(client.Read(25), "HTTP/1.1 100 Continue\r\n\r\n");
    client.Send("hello");
    const std::string reply = client.ReadAll();
    EXPECT_EQ(reply.substr(0, 17), "HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(reply.substr(reply.size() - 5), "hello");
}

// The handler refuses an oversized body from its header alone: the reply comes although the body
// is never sent, and the buffer is never filled.
TEST_F(HttpServerTest, OversizedBodyIsRefusedBeforeItIsRead)
{
    HttpServerOptions options = TestOptions();
    // Also used as the yardstick below: a reply that takes less time than this did not come from
    // the body timing out.
    options.BodyTimeout = 5s;
    bool read = false;
    events.OnGet = [&](HttpRequest& Request, HttpResponse& Response) {
        // The cast keeps the comparison signed, so a missing length of -1 is not taken for a huge
        // one.
        if (Request.ContentLength > static_cast<std::int64_t>(Request.BodyLimit)) {
            PlainText(Response, 205, "ERROR");
            return;
        }
        Request.ReadBody();
        read = true;
        PlainText(Response, 200, "OK");
        Response.Content = std::to_string(Request.Body().size());
    };
    const std::uint16_t port = Start(options);

    RawClient client(port);
    const auto started = std::chrono::steady_clock::now();
    // 50001 is one byte over the limit, and no byte of the body follows.
    client.Send("POST /SignExternal HTTP/1.1\r\nContent-Length: 50001\r\n\r\n");
    const std::string reply = client.ReadAll();
    EXPECT_LT(std::chrono::steady_clock::now() - started, options.BodyTimeout);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 205 ERROR");
    // The handler set no content, so the default page for 205 is expected.
    EXPECT_NE(reply.find("\r\n\r\n<HTML><BODY><B>205 ERROR</B></BODY></HTML>"), std::string::npos);
    EXPECT_FALSE(read);

    // A client sending the whole body at once still gets the reply, not a reset.
    const std::string big(50001, 'x');
    const CurlReply refused = Curl("POST", Url(port, "/SignExternal"), &big);
    ASSERT_EQ(refused.Result, CURLE_OK) << curl_easy_strerror(refused.Result);
    EXPECT_EQ(refused.StatusLine, "HTTP/1.1 205 ERROR");
    EXPECT_EQ(refused.Headers.at("content-type"), "text/html; charset=utf-8");
    EXPECT_EQ(refused.Body, "<HTML><BODY><B>205 ERROR</B></BODY></HTML>");
    RawClient eager(port);
    // Head and body leave in one send, without waiting for any reply in between.
    eager.Send("POST / HTTP/1.1\r\nContent-Length: 50001\r\n\r\n" + big);
    EXPECT_EQ(eager.ReadAll().substr(0, 18), "HTTP/1.1 205 ERROR");
    EXPECT_FALSE(read);

    // Reading it anyway is refused without reading.
    events.OnGet = [&](HttpRequest& Request, HttpResponse&) { Request.ReadBody(); };
    EXPECT_EQ(
        Exchange(port, "POST / HTTP/1.1\r\nContent-Length: 50001\r\n\r\n").substr(0, 12), "HTTP/1.1 500");
    // The refusal inside ReadBody counts as a handler failure: it goes to CommandError and, as no
    // handler answers there, the client gets a 500.
    EXPECT_NE(events.WaitFor("error Тіло запиту більше за 50000"), "");
}

TEST_F(HttpServerTest, StalledClientsAreCutOffWhileOthersAreServed)
{
    HttpServerOptions options = TestOptions();
    options.HeaderTimeout = 400ms;
    options.BodyTimeout = 400ms;
    events.OnGet = [&](HttpRequest& Request, HttpResponse&) {
        if (Request.Method == "POST")
            Request.ReadBody();
    };
    const std::uint16_t port = Start(options);

    RawClient noHeader(port);
    // The empty line that ends a head is missing, so this connection stays in the header stage.
    noHeader.Send("GET / HTTP/1.1\r\nHost: local");
    RawClient noBody(port);
    // Nine of the promised 100 bytes are sent, so the handler blocks in ReadBody.
    noBody.Send("POST / HTTP/1.1\r\nContent-Length: 100\r\n\r\nonly part");

    const CurlReply served = Curl("GET", Url(port));
    EXPECT_EQ(served.StatusLine, "HTTP/1.1 200 OK");
    // Both must still be open after the GET was answered, which shows it was served beside the
    // stalled ones and not after them.
    EXPECT_TRUE(noHeader.Waiting());
    EXPECT_TRUE(noBody.Waiting());

    // A header that never completes gets the intake failure's reply; a lost body none, as the
    // handler that read it did not answer.
    EXPECT_EQ(noHeader.ReadAll().substr(0, 34), "HTTP/1.1 503 Service Unavailable\r\n");
    EXPECT_EQ(noBody.ReadAll(), "");
    // Taken once both connections have ended, so the time-out reports are already in the list.
    const auto calls = events.Calls();
    for (const std::string expected :
        { "заголовок запиту не надійшов за 400 мс", "тіло запиту не надійшло за 400 мс" }) {
        // The two time-outs may be reported in either order, and the client's port varies. The
        // search therefore checks the start up to the address and looks for the reason anywhere in
        // the text.
        EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [&](const std::string& Call) {
            return Call.rfind("exception З'єднання з 127.0.0.1:", 0) == 0
                && Call.find(expected) != std::string::npos;
        })) << expected;
    }
    EXPECT_FALSE(events.Called("error ")); // a lost connection is no handler failure
}

TEST_F(HttpServerTest, EachConnectionHasItsOwnThread)
{
    std::mutex mutex;
    std::condition_variable inside;
    std::set<std::thread::id> threads;
    // Each handler adds its thread and waits for the other. The wait releases the mutex, without
    // which the second handler could not enter. If requests were served one after the other, the
    // first would give up after 5 seconds and answer "alone".
    events.OnGet = [&](HttpRequest&, HttpResponse& Response) {
        std::unique_lock lock(mutex);
        threads.insert(std::this_thread::get_id());
        inside.notify_all();
        // Both requests must be inside at once.
        Response.Content = inside.wait_for(lock, 5s, [&] { return threads.size() == 2; }) ? "both" : "alone";
    };
    const std::uint16_t port = Start();
    auto first = std::async(std::launch::async, [&] { return Curl("GET", Url(port)); });
    auto second = std::async(std::launch::async, [&] { return Curl("GET", Url(port)); });
    EXPECT_EQ(first.get().Body, "both");
    EXPECT_EQ(second.get().Body, "both");
    // Neither request was handled on the test's own thread. No lock is needed, as both replies are
    // in by now.
    EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u);
}

TEST_F(HttpServerTest, HandlerFailuresReachCommandError)
{
    struct Case {
        const char* Name;
        std::function<void()> Throw;
        std::function<void(HttpRequest&, HttpResponse&, const std::string&)> OnError;
        std::string ExpectedCall;
        std::string ExpectedStart;
    };
    // Three ways to fail: an exception that CommandError answers, a thrown value that is not a
    // std::exception and gets a fixed message, and a CommandError that throws in its turn.
    const std::vector<Case> cases = {
        { "answered by CommandError", [] { throw std::runtime_error("збій"); },
            [](HttpRequest&, HttpResponse& Response, const std::string& Message) {
                // The response is already set to 500 when CommandError gets it, so a handler that
                // does nothing still sends an error.
                EXPECT_EQ(Response.StatusCode, 500);
                PlainText(Response, 203, "ERROR");
                Response.Content = Message;
            },
            "error збій", "HTTP/1.1 203 ERROR\r\n" },
        { "not a std::exception", [] { throw 42; }, nullptr, "error Невідомий виняток",
            "HTTP/1.1 500 Internal Server Error\r\n" },
        { "CommandError fails too", [] { throw std::runtime_error("перший"); },
            [](HttpRequest&, HttpResponse& Response, const std::string&) {
                // This status must not survive the throw on the next line: the expected reply is a
                // 500 again.
                Response.StatusCode = 203;
                throw std::runtime_error("другий");
            },
            "exception Помилка в обробці винятку запиту: другий", "HTTP/1.1 500 Internal Server Error\r\n" },
    };
    std::function<void()> fail;
    events.OnGet = [&](HttpRequest&, HttpResponse&) { fail(); };
    const std::uint16_t port = Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // The running server sees both changes because its handler calls through fail and events.
        fail = c.Throw;
        events.OnError = c.OnError;
        const std::string reply = Exchange(port, "GET / HTTP/1.1\r\n\r\n");
        EXPECT_EQ(reply.substr(0, c.ExpectedStart.size()), c.ExpectedStart);
        // The search covers the calls of earlier cases too, which works because the expected texts
        // differ from case to case.
        EXPECT_TRUE(events.Called(c.ExpectedCall));
    }
    // fail and OnError still hold the last case, so this request fails twice as well and must get
    // the default 500 page.
    EXPECT_NE(
        Exchange(port, "GET / HTTP/1.1\r\n\r\n").find("<B>500 Internal Server Error</B>"), std::string::npos);
}

TEST_F(HttpServerTest, MalformedRequestsAreRefusedAndTheServerGoesOn)
{
    struct Case {
        const char* Name;
        std::string Request;
        std::string ExpectedStart; // empty: closed without a reply
        bool Reported;
    };
    // A head that is wrong gets a reply naming the error. One that the client cuts short gets none
    // but is reported, unlike a head that times out, which is answered with 503. A connection that
    // sends nothing is not even reported.
    const std::vector<Case> cases = {
        { "not HTTP", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", true },
        { "bad Content-Length", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\n",
            "HTTP/1.1 400 Bad Request\r\n", true },
        { "two lengths", "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
            "HTTP/1.1 400 Bad Request\r\n", true },
        { "header too large", "GET / HTTP/1.1\r\nX-Big: " + std::string(20000, 'x') + "\r\n\r\n",
            "HTTP/1.1 431 Request Header Fields Too Large\r\n", true },
        { "cut short", "GET / HTTP/1.1\r\nHost: x", "", true },
        { "nothing sent", "", "", false },
    };
    const std::uint16_t port = Start();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Only calls after this point belong to the case, so a report from an earlier one cannot
        // pass for it.
        const std::size_t before = events.Calls().size();
        RawClient client(port);
        client.Send(c.Request);
        // Ends the sending side while replies can still be read. The "cut short" case depends on
        // it; otherwise it would run into the header time-out.
        client.FinishSending();
        const std::string reply = client.ReadAll();
        if (c.ExpectedStart.empty())
            EXPECT_EQ(reply, "");
        else
            EXPECT_EQ(reply.substr(0, c.ExpectedStart.size()), c.ExpectedStart);
        const auto calls = events.Calls();
        const bool reported = std::any_of(calls.begin() + static_cast<std::ptrdiff_t>(before), calls.end(),
            [](const std::string& Call) { return Call.rfind("exception ", 0) == 0; });
        EXPECT_EQ(reported, c.Reported);
    }
    // An ordinary request afterwards shows that none of the bad ones stopped the server.
    EXPECT_EQ(Curl("GET", Url(port)).StatusLine, "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, AddressesThatCannotBeListenedOnAreReported)
{
    // The fixture's server keeps this port for the whole test, so a second listener on the same
    // address must fail.
    const std::uint16_t taken = Start();
    struct Case {
        const char* Name;
        std::vector<std::string> Addresses;
        std::string Expected;
    };
    const std::vector<Case> cases = {
        { "port in use", { "127.0.0.1" },
            "listen Не вдалося слухати 127.0.0.1:" + std::to_string(taken) + ": " },
        { "not an address", { "127.0.0.1", "localhost!" },
            "listen Неправильна адреса для прослуховування: \"localhost!\"" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.Name);
        // Separate events keep the second server's reports apart from those of the first.
        TestEvents other;
        HttpServerOptions options = TestOptions();
        options.BindAddresses = c.Addresses;
        options.Port = taken;
        HttpServer second(other, options);
        EXPECT_FALSE(second.Start());
        EXPECT_FALSE(second.IsActive());
        EXPECT_EQ(second.Port(), 0);
        // One report per failed start. In the second case the port is taken as well, yet only the
        // bad address is named, so the addresses are checked before any is listened on.
        ASSERT_EQ(other.Calls().size(), 1u);
        // Compared by its start only, as the system's own error text may follow.
        EXPECT_EQ(other.Calls()[0].substr(0, c.Expected.size()), c.Expected);
        // Stopping a server that did not start must do no harm.
        second.Stop();
    }
    // The first server is untouched.
    EXPECT_EQ(Curl("GET", Url(taken)).StatusLine, "HTTP/1.1 200 OK");
}

TEST_F(HttpServerTest, StopWaitsForTheRunningRequestAndDropsIdleConnections)
{
    HttpServerOptions options = TestOptions();
    options.HeaderTimeout = 30s; // an idle connection must not be what Stop waits for
    // entered tells the test that the handler is running, and release lets the handler finish.
    std::promise<void> entered;
    std::promise<void> release;
    auto released = release.get_future().share();
    events.OnGet = [&](HttpRequest&, HttpResponse& Response) {
        // A promise can be set only once, so this handler must serve a single request.
        entered.set_value();
        // Bounded, so that a test that fails early does not leave the server waiting for this
        // handler without end.
        released.wait_for(10s);
        Response.Content = "done";
    };
    const std::uint16_t port = Start(options);
    EXPECT_EQ(events.Calls().back(), "status Сервер приймає з'єднання на 127.0.0.1:" + std::to_string(port));

    // Connects and sends nothing, so the server is waiting for its header.
    RawClient idle(port);
    auto request = std::async(std::launch::async, [&] { return Curl("GET", Url(port)); });
    // Stop must not begin before the handler is inside, or there would be no running request to
    // wait for.
    ASSERT_EQ(entered.get_future().wait_for(5s), std::future_status::ready);

    const auto started = std::chrono::steady_clock::now();
    auto stopping = std::async(std::launch::async, [&] { server->Stop(); });
    // Stop is still busy after 300 ms because the handler has not been released.
    EXPECT_EQ(stopping.wait_for(300ms), std::future_status::timeout);
    EXPECT_EQ(idle.ReadAll(), ""); // dropped at once, not after the header time-out
    release.set_value();
    ASSERT_EQ(stopping.wait_for(5s), std::future_status::ready);
    // Far below the 30 second header time-out, so the idle connection did not hold the stop up.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    // The request that was running gets its whole reply in spite of the stop.
    EXPECT_EQ(request.get().Body, "done");

    EXPECT_FALSE(server->IsActive());
    EXPECT_EQ(events.Calls().back(), "status Сервер зупинено");
    RawClient refused(port);
    EXPECT_FALSE(refused.Connected());
    server->Stop(); // again, then once more from the destructor
    server.reset();

    // A server can be started again.
    events.OnGet = nullptr;
    EXPECT_NE(Start(), 0);
    EXPECT_EQ(Curl("GET", Url(server->Port())).StatusLine, "HTTP/1.1 200 OK");
}

// A local IPv4 address that is not loopback, or empty when the machine has none.
std::string NonLoopbackAddress()
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return {};
    std::string found;
    // The loop ends with the first address that fits, as found is then no longer empty.
    for (ifaddrs* entry = list; entry && found.empty(); entry = entry->ifa_next) {
        // An interface without an address has a null pointer here, so that is tested before the
        // family is read.
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        const auto* in4 = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        if ((ntohl(in4->sin_addr.s_addr) >> 24) == 127)
            continue;
        char text[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &in4->sin_addr, text, sizeof text);
        found = text;
    }
    ::freeifaddrs(list);
    return found;
}

TEST_F(HttpServerTest, ListensOnlyWhereTold)
{
    const std::string outside = NonLoopbackAddress();
    if (outside.empty())
        GTEST_SKIP() << "the machine has no non-loopback IPv4 address";
    struct Case {
        std::vector<std::string> Addresses;
        bool ReachableOutside;
    };
    // An empty list behaves like "*" and listens on all addresses.
    for (const Case& c : { Case { { "127.0.0.1" }, false }, Case { { "*" }, true }, Case { {}, true } }) {
        SCOPED_TRACE(c.Addresses.empty() ? "none configured" : c.Addresses[0]);
        HttpServerOptions options = TestOptions();
        options.BindAddresses = c.Addresses;
        const std::uint16_t port = Start(options);
        RawClient fromOutside(port, outside);
        EXPECT_EQ(fromOutside.Connected(), c.ReachableOutside);
        EXPECT_EQ(server->LoopbackOnly(), !c.ReachableOutside);
        // Loopback must work in all three cases, which also shows that a refused outside
        // connection is not just a dead server.
        RawClient loopback(port);
        EXPECT_TRUE(loopback.Connected());
        // Stops the server while the clients are still in scope, before the next case starts
        // another.
        server.reset();
    }
}

TEST_F(HttpServerTest, ListensOnIpv6Loopback)
{
    HttpServerOptions options = TestOptions();
    // Both addresses share one port, although port 0 was asked for: the one picked is expected on
    // each.
    options.BindAddresses = { "127.0.0.1", "[::1]" };
    HttpRequest seen;
    events.OnGet = [&](HttpRequest& Request, HttpResponse&) { seen = Request; };
    const std::uint16_t port = Start(options);
    const auto addresses = server->ListeningAddresses();
    // Without IPv6 the server runs on fewer addresses, so there is nothing to test here.
    if (addresses.size() < 2)
        GTEST_SKIP() << "no IPv6 loopback here";
    EXPECT_EQ(addresses,
        (std::vector<std::string> { "127.0.0.1:" + std::to_string(port), "[::1]:" + std::to_string(port) }));
    EXPECT_TRUE(server->LoopbackOnly());
    RawClient client(port, "::1");
    ASSERT_TRUE(client.Connected());
    client.Send("GET / HTTP/1.1\r\nHost: [::1]\r\n\r\n");
    EXPECT_EQ(client.ReadAll().substr(0, 17), "HTTP/1.1 200 OK\r\n");
    // The peer address comes without brackets, while the Host field keeps them as sent.
    EXPECT_EQ(seen.PeerAddress, "::1");
    EXPECT_EQ(seen.Header("Host"), "[::1]");
}

// At the limit the oldest connection that only waits for its client gives way; when every one is
// busy, a new connection gets the refusal, and beyond the reserve it is closed.
TEST_F(HttpServerTest, AtTheConnectionLimitStalledClientsGiveWay)
{
    HttpServerOptions options = TestOptions();
    // Three ordinary places and one for refusals: the fourth connection can be answered with a
    // 503, and one more finds no place at all.
    options.MaxConnections = 3;
    options.RefusalReserve = 1;
    options.MaxThreads = 16; // threads enough to take in connections beyond the reserve
    options.LingerTimeout = 10s; // the refused connection below holds its place while the test goes on
    std::promise<void> release;
    auto released = release.get_future().share();
    std::atomic<int> inside = 0;
    events.OnGet = [&](HttpRequest& Request, HttpResponse&) {
        // A POST here waits for its client and may be pushed out, while a GET holds its place as
        // busy until the test releases it.
        if (Request.Method == "POST") {
            Request.ReadBody();
            return;
        }
        ++inside;
        released.wait_for(10s);
    };
    const std::uint16_t port = Start(options);

    // Each stalled client is taken in before the next one comes, so that their ages are certain
    // however slowly the machine runs.
    const auto takenIn = [&](std::size_t Count) {
        // Polls for at most 500 times 10 ms, about 5 seconds. The count is returned either way, so
        // a failed assertion shows how far it got.
        for (int wait = 0; wait < 500 && server->Connections() < Count; ++wait)
            std::this_thread::sleep_for(10ms);
        return server->Connections();
    };
    RawClient noHeader(port);
    noHeader.Send("GET / HTTP/1.1\r\n");
    ASSERT_EQ(takenIn(1), 1u);
    RawClient noBody(port);
    noBody.Send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nab");
    ASSERT_EQ(takenIn(2), 2u); // both wait; the header-less one is older
    RawClient third(port);
    third.Send("GET / HTTP/1.1\r\n");
    ASSERT_EQ(takenIn(3), 3u);
    EXPECT_EQ(third.Waiting(), true);
    // The limit is reached: each new request takes the place of the oldest waiting connection.
    auto first = std::async(std::launch::async, [&] { return Curl("GET", Url(port)); });
    EXPECT_EQ(noHeader.ReadAll().substr(0, 12), "HTTP/1.1 503");
    auto second = std::async(std::launch::async, [&] { return Curl("GET", Url(port)); });
    // A client pushed out during its header gets a 503, but here the handler already owned the
    // reply.
    EXPECT_EQ(noBody.ReadAll(), "") << "its handler was reading the body and gave no reply";
    auto thirdServed = std::async(std::launch::async, [&] { return Curl("GET", Url(port)); });
    EXPECT_EQ(third.ReadAll().substr(0, 12), "HTTP/1.1 503");
    // Waits until GET handlers hold all three places, at most 250 times 20 ms. A connection still
    // waiting for its client would be pushed out and spoil the next step.
    for (int wait = 0; wait < 250 && inside < 3; ++wait)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(inside, 3);

    // Nobody waits for a client now: a new connection is refused, and beyond the reserve closed.
    RawClient refused(port);
    refused.Send("GET / HTTP/1.1\r\n\r\n");
    EXPECT_EQ(refused.ReadAll().substr(0, 12), "HTTP/1.1 503");
    // The refused client is still in scope and open, so with the long linger it keeps the only
    // reserve place and this one is closed without a reply.
    RawClient closed(port);
    EXPECT_EQ(closed.ReadAll(), "");
    // Lets the three handlers finish; until then their curl calls cannot return.
    release.set_value();
    for (auto* request : { &first, &second, &thirdServed })
        EXPECT_EQ(request->get().StatusLine, "HTTP/1.1 200 OK");
    EXPECT_NE(events.WaitFor("exception З'єднання з 127.0.0.1:", 1s), "");
    const auto calls = events.Calls();
    const auto count = [&](const std::string& Part) {
        return std::count_if(calls.begin(), calls.end(),
            [&](const std::string& Call) { return Call.find(Part) != std::string::npos; });
    };
    // One eviction for each stalled client and one refusal, exactly. Closing without a reply is
    // checked only for a minimum.
    EXPECT_EQ(count("закрито заради нового: з'єднань уже 3, а це найдовше чекало на клієнта"), 3);
    EXPECT_EQ(count("відхилено: з'єднань уже 3, і жодне не чекає на клієнта"), 1);
    EXPECT_GE(count("закрито без відповіді: з'єднань забагато"), 1);
}

TEST_F(HttpServerTest, StopEndsAStalledBody)
{
    HttpServerOptions options = TestOptions();
    // Much longer than the test takes, so the read can only be ended by the stop.
    options.BodyTimeout = 30s;
    // Written on a connection thread and read after Stop, which waits for running requests, so it
    // needs no lock.
    std::string lost;
    events.OnGet = [&](HttpRequest& Request, HttpResponse& Response) {
        try {
            Request.ReadBody();
        } catch (const HttpConnectionLost& e) {
            lost = e.what();
            // A handler that catches the lost connection may still answer, and the client must get
            // that answer although the server is stopping.
            Response.Content = "lost";
        }
    };
    const std::uint16_t port = Start(options);
    RawClient noBody(port);
    noBody.Send("POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nab");
    // Gives the handler time to reach ReadBody, so that Stop meets a read in progress.
    std::this_thread::sleep_for(100ms);
    server->Stop();
    EXPECT_NE(lost.find("закрито: сервер зупиняється"), std::string::npos) << lost;
    EXPECT_NE(noBody.ReadAll().find("\r\n\r\nlost"), std::string::npos);
}

// The head of a request taken apart without a connection, as the fuzzer feeds it.
TEST(RequestHead, ParsesOrRefuses)
{
    HttpRequest request;
    std::string error;
    // The text goes on after the head, and the parser must accept it and leave "abc" alone. 1024
    // is the limit for the size of the head.
    ASSERT_TRUE(requesthead::Parse(
        "post /Sign%20It?pw&3 HTTP/1.0\r\nContent-Length: 3\r\nX-A: b\r\n\r\nabc", 1024, request, error));
    EXPECT_EQ(request.Method, "POST");
    EXPECT_EQ(request.Path, "/Sign It");
    EXPECT_EQ(request.Query, "pw&3");
    EXPECT_EQ(request.Version, 10);
    EXPECT_EQ(request.ContentLength, 3);
    EXPECT_EQ(request.Header("x-a"), "b");
    // Refused in turn: no closing empty line, no version, two different lengths, a head of over
    // 2000 bytes against the limit of 1024, and empty input.
    for (const std::string& bad :
        { std::string("GET / HTTP/1.1\r\nHost: x\r\n"), std::string("GET /\r\n\r\n"),
            std::string("GET / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"),
            "GET / HTTP/1.1\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", std::string() }) {
        EXPECT_FALSE(requesthead::Parse(bad, 1024, request, error)) << bad.substr(0, 40);
        EXPECT_FALSE(error.empty());
    }
}

} // namespace

namespace {

// However many clients come at once, the server runs no more connection threads than its bound:
// the connections beyond wait their turn in the system's queue, and each gets a reply.
TEST_F(HttpServerTest, ConnectionThreadsStayWithinTheirBound)
{
    HttpServerOptions options = TestOptions();
    options.MaxConnections = 4;
    options.RefusalReserve = 2;
    // Equal to the ordinary places plus the reserve, 4 + 2, so further connections find no thread.
    options.MaxThreads = 6;
    // The pause makes the requests overlap; instant handlers might never bring the server near its
    // bound.
    events.OnGet = [](HttpRequest&, HttpResponse&) { std::this_thread::sleep_for(30ms); };
    const std::uint16_t port = Start(options);

    std::atomic<bool> done = false;
    // A plain variable will do: only the watching thread writes it, and the test reads it after
    // the join.
    std::size_t most = 0;
    std::thread watch([&] {
        while (!done) {
            // Sampled about once a millisecond, so this is the highest number seen and a very
            // short peak could be missed.
            most = std::max(most, server->Threads());
            std::this_thread::sleep_for(1ms);
        }
    });
    std::vector<std::future<CurlReply>> calls;
    // 40 clients against 6 threads, so most of them have to wait for their turn.
    for (int i = 0; i < 40; ++i)
        calls.push_back(std::async(std::launch::async, [&] { return Curl("GET", Url(port)); }));
    int served = 0;
    for (auto& call : calls) {
        const CurlReply reply = call.get();
        EXPECT_EQ(reply.Result, CURLE_OK);
        // A 503 counts as a reply as well. What must not happen is a connection that breaks off,
        // which the line above checks.
        EXPECT_TRUE(reply.Code == 200 || reply.Code == 503) << reply.StatusLine;
        served += reply.Code == 200 ? 1 : 0;
    }
    // Must come before the join, as the watching thread loops until it sees this.
    done = true;
    watch.join();
    EXPECT_LE(most, 6u);
    // Without this the test would also pass if every client were refused.
    EXPECT_GT(served, 0);
}

} // namespace
