/*
 * Drives a CompanyServer over real HTTPS with a curl client and compares both sides of each
 * exchange: the reply as the client got it and the records the server kept. A test starts its own
 * server on a loopback port, queues documents by key, then polls, posts signatures or error
 * reports, or arms a fault for the requests to come. A document has to be handed out by a poll
 * before a signature or an error report can be tied to it, so the order of calls in a test
 * matters. TLS files and signing keys are made once and shared by the suite.
 */
#include "CompanyServer.h"
#include "TestClient.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <unistd.h>

using namespace companyserver;
using namespace companyservertest;
using namespace std::chrono_literals;

namespace {

// Kept in UTF-8, with Cyrillic letters and a № sign whose bytes differ in windows-1251, so a
// signature over the wrong encoding cannot match by chance.
const std::string Invoice = "Рахунок-фактура № 17 від 15.12.2026 на суму 1250,00 грн";

// What a poll gets from a server with unchanged options when there is nothing to sign. Tests
// compare it whole, so the order of the lines and the final CR LF count too.
const std::string DefaultIdle = "Idle\r\nCheckInterval=5000\r\nServerErrorInterval=60000\r\n"
                                "ResponseTimeout=360000\r\nUpdateVersionWarning=02.06\r\n"
                                "MinimumAllowedVersion=02.06\r\n";

class CompanyServerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        // The process id keeps test runs going on at the same time out of each other's folder.
        folder = new std::filesystem::path(
            std::filesystem::temp_directory_path() / ("company-server-test-" + std::to_string(::getpid())));
        tls = new TlsFiles(MakeTestTls(folder->string()));
        signerCa = new demokey::Issued(demokey::MakeCa(demokey::KeyAlgorithm::EcP256, "Демонстраційний ЦСК"));
        signer = new demokey::Issued(demokey::MakeUser(*signerCa, demokey::KeyAlgorithm::EcP256));
        // This CA never issues the signer's certificate. Its own certificate goes to other-ca.pem
        // as the trust file that must make verification fail, and nothing else of it is needed
        // after this function.
        const demokey::Issued otherCa = demokey::MakeCa(demokey::KeyAlgorithm::EcP256, "Чужий ЦСК");
        signerCaFile = new std::string((*folder / "signer-ca.pem").string());
        otherCaFile = new std::string((*folder / "other-ca.pem").string());
        demokey::WriteFile(*signerCaFile, demokey::CertificatePem(signerCa->Certificate.get()));
        demokey::WriteFile(*otherCaFile, demokey::CertificatePem(otherCa.Certificate.get()));
    }

    static void TearDownTestSuite()
    {
        // With an error_code, remove_all reports a failed clean-up through it instead of throwing
        // out of the teardown.
        std::error_code ignored;
        std::filesystem::remove_all(*folder, ignored);
        delete otherCaFile;
        delete signerCaFile;
        delete signer;
        delete signerCa;
        delete tls;
        delete folder;
        curl_global_cleanup();
    }

    // A started server on a free loopback port; Adjust changes the options first.
    std::unique_ptr<CompanyServer> StartServer(const std::function<void(CompanyServerOptions&)>& Adjust = {})
    {
        CompanyServerOptions options;
        // Set before Adjust runs, so a test can still replace single TLS paths. The default Adjust
        // is an empty std::function, which tests false and is skipped.
        options.Tls = *tls;
        if (Adjust)
            Adjust(options);
        auto server = std::make_unique<CompanyServer>(std::move(options));
        server->Start();
        return server;
    }

    static Fetched Get(const CompanyServer& Server, const std::string& Parameters)
    {
        return FetchOnce(tls->CaFile, Server.BaseUrl() + Parameters);
    }

    static Fetched Post(const CompanyServer& Server, const std::string& Parameters, const std::string& Body)
    {
        return FetchOnce(tls->CaFile, Server.BaseUrl() + Parameters, &Body);
    }

    // Pointers rather than objects, so that these are built after curl_global_init and freed
    // before curl_global_cleanup, not at the program's static start and end.
    static inline std::filesystem::path* folder = nullptr;
    static inline TlsFiles* tls = nullptr;
    static inline demokey::Issued* signerCa = nullptr;
    static inline demokey::Issued* signer = nullptr;
    static inline std::string* signerCaFile = nullptr;
    static inline std::string* otherCaFile = nullptr;
};

TEST_F(CompanyServerTest, UnknownKeyIsNotRegisteredUnlessEveryKeyIsRegistered)
{
    const auto strict = StartServer();
    const Fetched unknown = Get(*strict, PollTarget("777"));
    ASSERT_EQ(unknown.Code, CURLE_OK);
    EXPECT_EQ(unknown.Status, 200);
    EXPECT_EQ(unknown.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(unknown.Body, "NOTREGISTERED\r\n");
    EXPECT_TRUE(strict->RegisteredSerials().empty());

    // The same poll on a server that registers every key: 777 gets the idle reply at once and is
    // listed from then on.
    const auto open = StartServer([](CompanyServerOptions& Options) { Options.RegisterEveryKey = true; });
    EXPECT_EQ(Get(*open, PollTarget("777")).Body, DefaultIdle);
    EXPECT_EQ(open->RegisteredSerials(), std::vector<std::string> { "777" });
}

TEST_F(CompanyServerTest, QueuedDocumentIsHandedOutOnceAndOnlyToItsKey)
{
    const auto server = StartServer();
    const std::uint64_t invoice = server->Enqueue("1001", Invoice, "пароль-1");
    // Queued for another key, this document must stay Queued while 1001 polls; the records checked
    // at the end show it.
    const std::uint64_t foreign = server->Enqueue("2002", "Чужий документ", "p2");

    // The hand-out is three lines: the command, the document, the key's password. The second poll
    // finds nothing left for 1001 and falls back to the idle reply.
    EXPECT_EQ(Get(*server, PollTarget("1001")).Body, "FORSIGNING\r\n" + Invoice + "\r\nпароль-1\r\n");
    EXPECT_EQ(Get(*server, PollTarget("1001")).Body, DefaultIdle);
    // The given lines replace the default ones as a set: the idle reply shrinks from six lines to
    // three, the leading Idle included.
    server->SetIdleLines({ "CheckInterval=1000", "MinimumAllowedVersion=03.00" });
    EXPECT_EQ(Get(*server, PollTarget("1001")).Body,
        "Idle\r\nCheckInterval=1000\r\nMinimumAllowedVersion=03.00\r\n");

    const std::vector<DocumentRecord> documents = server->Documents();
    ASSERT_EQ(documents.size(), 2u);
    EXPECT_EQ(documents[0].Id, invoice);
    EXPECT_EQ(documents[0].State, DocumentState::AwaitingSignature);
    EXPECT_EQ(documents[1].Id, foreign);
    EXPECT_EQ(documents[1].State, DocumentState::Queued);
    // Line breaks separate the fields of the hand-out, so a document with one inside is refused
    // when it is queued, before a client could misread its second line as the password.
    EXPECT_THROW(server->Enqueue("1001", "два\r\nрядки", "p"), std::invalid_argument);
}

TEST_F(CompanyServerTest, StopNoticeIsDecodedRecordedAndAnsweredIdle)
{
    const auto server = StartServer();
    server->Enqueue("12+34", Invoice, "p"); // '+' in a key is a plus, not a blank

    const Fetched reply = Get(*server, PollTarget("12+34", "Not%20active"));
    // Both texts went through the query string: the key must come back with its plus sign, and %20
    // in the state as a blank.
    EXPECT_EQ(reply.Body, DefaultIdle); // the queued document is not handed out on a stop notice
    EXPECT_EQ(server->StopNotices(), std::vector<std::string> { "12+34" });
    const RequestRecord request = server->Requests().at(0);
    EXPECT_EQ(request.Method, "GET");
    EXPECT_EQ(request.Path, "/exchange");
    EXPECT_EQ(request.Query.at("client"), "demo");
    EXPECT_EQ(request.Query.at("State"), "Not active");
    EXPECT_EQ(request.Status, 200);
    EXPECT_EQ(server->Documents().at(0).State, DocumentState::Queued);
}

TEST_F(CompanyServerTest, RequestsOutsideTheExchangeGet400)
{
    const auto server = StartServer();
    // The key is registered first, so a 400 in the rows that use it comes from the form of the
    // request and not from an unknown key.
    server->Register("5");
    const struct {
        const char* Name;
        std::string Parameters;
        bool Post;
    } cases[] = {
        { "unknown function", "&Func=Quillmark_Other&Key=5&State=Active", false },
        { "no key", "&Func=Quillmark_GetRequest&State=Active", false },
        { "empty key", "&Func=Quillmark_GetRequest&Key=&State=Active", false },
        { "poll by POST", PollTarget("5"), true },
        { "signature by GET", SignatureTarget("5"), false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const Fetched reply = c.Post ? Post(*server, c.Parameters, "x") : Get(*server, c.Parameters);
        EXPECT_EQ(reply.Status, 400);
        EXPECT_FALSE(reply.Body.empty());
    }
}

TEST_F(CompanyServerTest, SignaturePostIsVerifiedAgainstTheHandedOutDocumentInCp1251)
{
    const std::string invoiceCp1251 = cp1251::FromUtf8(Invoice);
    const std::string byLineFeeds = [&] {
        // Base64 is applied twice, each time with folding. Turning each CR into an asterisk then
        // leaves lines that end in a bare LF and contain a character outside the Base64 alphabet.
        std::string text = FoldedBase64(FoldedBase64(DetachedSignature(*signer, invoiceCp1251)));
        std::string changed;
        for (const char c : text)
            c == '\r' ? changed += "*" : changed += c; // stray characters and bare LF are skipped
        return changed;
    }();
    // Each row changes one thing about a good post: the bytes signed, the trust file, the folding
    // or the hand-out. Verified and Folded are separate results: the oddly folded body still
    // verifies, while a neatly folded one over the UTF-8 bytes does not.
    const struct {
        const char* Name;
        std::string Body;
        std::string TrustFile;
        bool HandOut;
        bool Verified;
        bool Folded;
    } cases[] = {
        { "cp1251 bytes of the document", SignaturePostBody(*signer, invoiceCp1251), "", true, true, true },
        { "UTF-8 bytes of the document", SignaturePostBody(*signer, Invoice), "", true, false, true },
        { "another document", SignaturePostBody(*signer, cp1251::FromUtf8("Інший текст")), "", true, false,
            true },
        { "signer chains to the trusted CA", SignaturePostBody(*signer, invoiceCp1251), *signerCaFile, true,
            true, true },
        { "signer outside the trusted CAs", SignaturePostBody(*signer, invoiceCp1251), *otherCaFile, true,
            false, true },
        { "unusual folding", byLineFeeds, "", true, true, false },
        { "nothing handed out", SignaturePostBody(*signer, invoiceCp1251), "", false, false, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto server
            = StartServer([&](CompanyServerOptions& Options) { Options.SignatureTrustFile = c.TrustFile; });
        const std::uint64_t signedId = server->Enqueue("4242", Invoice, "p");
        // The poll moves the first document to the state where a signature is awaited. Without it
        // the document stays queued, and the post has nothing to be checked against.
        if (c.HandOut) {
            ASSERT_EQ(Get(*server, PollTarget("4242")).Body.rfind("FORSIGNING", 0), 0u);
        }
        server->Enqueue("4242", "Наступний документ", "p");

        // The post is answered like a poll: the next document comes with it.
        const Fetched reply = Post(*server, SignatureTarget("4242"), c.Body);
        EXPECT_EQ(reply.Status, 200);
        // The reply shows which document was still queued. After a hand-out that is the second
        // one; without it the first is still waiting and comes back here, so the post itself did
        // not use it up.
        EXPECT_EQ(reply.Body,
            c.HandOut ? "FORSIGNING\r\nНаступний документ\r\np\r\n"
                      : "FORSIGNING\r\n" + Invoice + "\r\np\r\n");

        const std::vector<SignatureRecord> signatures = server->Signatures();
        ASSERT_EQ(signatures.size(), 1u);
        EXPECT_EQ(signatures[0].Serial, "4242");
        EXPECT_EQ(signatures[0].Verified, c.Verified) << signatures[0].Detail;
        EXPECT_EQ(signatures[0].Folded76, c.Folded);
        // The signer's name is read from the certificate even when the signature is rejected, so
        // this holds in every row.
        EXPECT_EQ(signatures[0].Signer, "Шевченко Тарас Григорович");
        // Detail carries the reason for a rejection, so it is empty exactly when the signature
        // verified.
        EXPECT_EQ(signatures[0].Verified, signatures[0].Detail.empty());
        if (c.HandOut) {
            EXPECT_EQ(signatures[0].DocumentId, signedId);
            EXPECT_EQ(signatures[0].DataUtf8, Invoice);
            EXPECT_EQ(server->Documents().at(0).State,
                c.Verified ? DocumentState::Signed : DocumentState::SignatureRejected);
        } else {
            // Zero stands for no document: the signature is recorded all the same, but tied to
            // nothing.
            EXPECT_EQ(signatures[0].DocumentId, 0u);
        }
    }
}

TEST_F(CompanyServerTest, ErrorReportIsDecodedFromCp1251AndFailsTheAwaitedDocument)
{
    // The second row ends its lines with LF alone. The message is still found, but the report is
    // marked as not well formed; the document fails in both rows.
    const struct {
        const char* Name;
        std::string Body;
        std::string Message;
        bool WellFormed;
    } cases[] = {
        { "as the client writes it", ErrorReportBody("Пароль ключа не підходить"),
            "Пароль ключа не підходить", true },
        { "bare line feeds", cp1251::FromUtf8("ERROR\nКвіллмарк клієнта : Ключ не знайдено\n"),
            "Ключ не знайдено", false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto server = StartServer();
        const std::uint64_t id = server->Enqueue("31", Invoice, "p");
        // This poll hands the document out, which is what lets the report be tied to its id. The
        // reply itself does not matter here.
        Get(*server, PollTarget("31"));

        const Fetched reply = Post(*server, ErrorTarget("31"), c.Body);
        EXPECT_EQ(reply.Body, DefaultIdle);
        const std::vector<ErrorReportRecord> reports = server->ErrorReports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0].Serial, "31");
        // The record keeps both forms: the body byte for byte as posted, in windows-1251, and the
        // message taken out of it as UTF-8.
        EXPECT_EQ(reports[0].Body, c.Body);
        EXPECT_EQ(reports[0].MessageUtf8, c.Message);
        EXPECT_EQ(reports[0].WellFormed, c.WellFormed);
        EXPECT_EQ(reports[0].DocumentId, id);
        EXPECT_EQ(server->Documents().at(0).State, DocumentState::Failed);
        EXPECT_TRUE(server->Signatures().empty());
    }
}

TEST_F(CompanyServerTest, BasicAuthenticationAsksWith401)
{
    const auto server = StartServer([](CompanyServerOptions& Options) {
        Options.User = "firma";
        Options.Password = "таємниця";
    });
    server->Enqueue("8", Invoice, "p");
    const std::string url = server->BaseUrl() + PollTarget("8");

    Client anonymous(tls->CaFile);
    const Fetched refused = anonymous.Get(url);
    EXPECT_EQ(refused.Status, 401);
    EXPECT_EQ(refused.Header("WWW-Authenticate"), "Basic realm=\"Quillmark\"");

    Client wrong(tls->CaFile);
    // The last argument sends the credentials with the first request, so this client is refused
    // once, with an Authorization header already in place.
    wrong.SetCredentials("firma", "інший", true);
    EXPECT_EQ(wrong.Get(url).Status, 401);

    // Credentials sent only after the 401, as the desktop client does.
    Client right(tls->CaFile);
    right.SetCredentials("firma", "таємниця", false);
    const Fetched accepted = right.Get(url);
    EXPECT_EQ(accepted.Status, 200);
    EXPECT_EQ(accepted.Body.rfind("FORSIGNING", 0), 0u); // not consumed by the refused requests

    std::vector<std::pair<bool, int>> seen;
    for (const auto& request : server->Requests())
        seen.emplace_back(request.HadAuthorization, request.Status);
    // Three Get calls leave four records: one from the anonymous client, one from the wrong
    // password, and two from the right client, whose first try goes out bare and is answered 401
    // before it repeats the request with credentials.
    const std::vector<std::pair<bool, int>> expected
        = { { false, 401 }, { true, 401 }, { false, 401 }, { true, 200 } };
    EXPECT_EQ(seen, expected);
}

TEST_F(CompanyServerTest, StatusFaultAnswersTheNextRequestsAndChangesNothing)
{
    const auto server = StartServer();
    server->Enqueue("9", Invoice, "p");
    // Without a body argument the reason phrase serves as the body too. The fault counts down by
    // requests: the two polls in the loop use it up and the third is answered normally.
    server->FailNext(2, 502, "Bad Gateway");
    for (int i = 0; i < 2; ++i) {
        const Fetched failed = Get(*server, PollTarget("9"));
        EXPECT_EQ(failed.StatusLine, "HTTP/1.1 502 Bad Gateway");
        EXPECT_EQ(failed.Body, "Bad Gateway");
    }
    EXPECT_EQ(Get(*server, PollTarget("9")).Body.rfind("FORSIGNING", 0), 0u);

    // This fault does not count down. Three polls in a row get it, and it would go on until
    // ClearFaults.
    server->FailNext(CompanyServer::UntilCleared, 404, "Not Found", "немає");
    for (int i = 0; i < 3; ++i) {
        const Fetched failed = Get(*server, PollTarget("9"));
        EXPECT_EQ(failed.Status, 404);
        EXPECT_EQ(failed.Body, "немає");
    }
    server->ClearFaults();
    EXPECT_EQ(Get(*server, PollTarget("9")).Status, 200);
    // The document was handed out by the poll between the two faults, and the 404 replies left
    // that state alone.
    EXPECT_EQ(server->Documents().at(0).State, DocumentState::AwaitingSignature);
}

TEST_F(CompanyServerTest, DroppedRequestGetsNoReplyAndIsRecorded)
{
    const auto server = StartServer();
    server->Enqueue("10", Invoice, "p");
    server->DropNext(1);
    const std::string body = SignaturePostBody(*signer, "x");
    // The body is a signature, so a server that acted on the request before dropping it would
    // leave a signature record behind.
    const Fetched dropped = Post(*server, SignatureTarget("10"), body);
    EXPECT_NE(dropped.Code, CURLE_OK);
    EXPECT_EQ(dropped.Status, 0);
    EXPECT_TRUE(dropped.Body.empty());
    // Zero is the status recorded for a request that was dropped without a reply. The client side
    // also reports 0, as it never saw a status line.
    EXPECT_EQ(server->Requests().at(0).Status, 0);
    EXPECT_EQ(server->Requests().at(0).Body, body); // read whole before the drop
    EXPECT_TRUE(server->Signatures().empty());

    // The document is still there to be handed out: the dropped post changed nothing in the queue.
    EXPECT_EQ(Get(*server, PollTarget("10")).Body.rfind("FORSIGNING", 0), 0u);
}

TEST_F(CompanyServerTest, DelayHoldsTheReplyAndStopCutsItShort)
{
    auto server = StartServer();
    server->Register("11");
    server->DelayNext(1, 600ms);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(Get(*server, PollTarget("11")).Body, DefaultIdle);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 600ms);
    EXPECT_EQ(Get(*server, PollTarget("11")).Status, 200); // only the next one was delayed

    // The client gives up after 150 ms while the server still holds the reply, so curl reports a
    // time-out and not a refused connection.
    server->DelayNext(1, 400ms);
    Client impatient(tls->CaFile);
    impatient.SetTimeout(150ms);
    EXPECT_EQ(impatient.Get(server->BaseUrl() + PollTarget("11")).Code, CURLE_OPERATION_TIMEDOUT);

    // A minute is far beyond both the client's 20 s limit and the 3 s allowed for Stop, so a quick
    // end can only come from Stop cutting the delay short.
    server->DelayNext(1, 60s);
    // Get blocks, so it needs a thread of its own. The URL is worked out here and captured by
    // value, before the server is stopped.
    auto waiting = std::async(std::launch::async, [&, url = server->BaseUrl() + PollTarget("11")] {
        Client patient(tls->CaFile);
        patient.SetTimeout(20s);
        return patient.Get(url);
    });
    // Four requests: two plain polls, the one that timed out and this one. Waiting for the fourth
    // makes sure that Stop meets a reply being held.
    ASSERT_TRUE(server->WaitForRequests(4, 5s));
    // Recorded as soon as the request is read; -1 means that no reply has been sent yet.
    EXPECT_EQ(server->Requests().back().Status, -1);
    const auto stopping = std::chrono::steady_clock::now();
    server->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
    EXPECT_NE(waiting.get().Code, CURLE_OK);
}

TEST_F(CompanyServerTest, UntrustedCertificateFailsTheHandshake)
{
    const auto server = StartServer();
    server->Register("12");
    server->UseUntrustedCertificate(true);
    const Fetched refused = Get(*server, PollTarget("12"));
    EXPECT_EQ(refused.Code, CURLE_PEER_FAILED_VERIFICATION);
    // The client can return before the server has counted the failure, so the count is polled, for
    // at most 200 times 10 ms, or 2 s.
    for (int i = 0; i < 200 && server->FailedHandshakes() == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(server->FailedHandshakes(), 1u);
    // The handshake fails before any HTTP is sent, so there is no request to record.
    EXPECT_TRUE(server->Requests().empty());

    server->UseUntrustedCertificate(false);
    EXPECT_EQ(Get(*server, PollTarget("12")).Code, CURLE_OK);
}

TEST_F(CompanyServerTest, KeptAliveConnectionIsReusedUntilTheCertificateChanges)
{
    auto server = StartServer([](CompanyServerOptions& Options) { Options.KeepAlive = true; });
    server->Register("13");
    const std::string url = server->BaseUrl() + PollTarget("13");
    // One Client for the whole test, since the open connection belongs to it; a new one for each
    // request would always have to connect.
    Client client(tls->CaFile);
    EXPECT_EQ(client.Get(url).NewConnections, 1);
    const Fetched reused = client.Get(url);
    EXPECT_EQ(reused.Body, DefaultIdle);
    EXPECT_EQ(reused.NewConnections, 0);

    server->UseUntrustedCertificate(true);
    // The client checks a certificate during a handshake, so this failure shows that the kept
    // connection was given up and a new one made. Otherwise the change would go unnoticed until
    // the client reconnected.
    EXPECT_EQ(client.Get(url).Code, CURLE_PEER_FAILED_VERIFICATION);
    server->UseUntrustedCertificate(false);
    EXPECT_EQ(client.Get(url).Code, CURLE_OK);

    // The client still holds its connection open: Stop does not wait for it.
    const auto stopping = std::chrono::steady_clock::now();
    server->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, 3s);
}

TEST_F(CompanyServerTest, OverriddenRepliesGoOutAsGivenInTurn)
{
    const auto server = StartServer();
    server->Enqueue("14", Invoice, "p");
    const std::string cyrillic = cp1251::FromUtf8("FORSIGNING\r\nДокумент у windows-1251\r\nпароль\r\n");
    // 3 * 1024 * 1024 is 3,145,728 bytes, far more than one read or write is likely to carry, so
    // the reply has to be sent and collected in pieces.
    const std::string huge(3 * 1024 * 1024, 'Z');
    const std::string longLine = "FORSIGNING\r\n" + std::string(30000, 'A') + "\r\np\r\n";
    const struct {
        const char* Name;
        ReplyOverride Given;
        // nullopt means that the reply must have no Content-Type header at all, which differs from
        // one with an empty value.
        std::optional<std::string> ContentType;
        std::string StatusLine;
    } cases[] = {
        { "windows-1251", { 200, "", cyrillic, "text/plain", "windows-1251" },
            "text/plain; charset=windows-1251", "HTTP/1.1 200 OK" },
        { "3 MB without Content-Type", { 200, "", huge, "", "" }, std::nullopt, "HTTP/1.1 200 OK" },
        { "30000-character line", { 200, "", longLine, "text/plain", "utf-8" }, "text/plain; charset=utf-8",
            "HTTP/1.1 200 OK" },
        { "odd status", { 299, "Strange", "?", "text/html", "" }, "text/html", "HTTP/1.1 299 Strange" },
    };
    // All overrides are queued before the first request, so the loop below also checks that they
    // go out in the order they were given, one for each request.
    for (const auto& c : cases)
        server->OverrideNextReply(c.Given);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const Fetched reply = Get(*server, PollTarget("14"));
        EXPECT_EQ(reply.StatusLine, c.StatusLine);
        EXPECT_EQ(reply.Header("Content-Type"), c.ContentType);
        // Compared inside EXPECT_TRUE so that a mismatch prints the size and not megabytes of
        // text.
        EXPECT_TRUE(reply.Body == c.Given.Body) << reply.Body.size() << " bytes";
    }
    // Overridden replies pass the queue by, even those that look like a hand-out: the real
    // document is still Queued and comes with the next poll.
    EXPECT_EQ(server->Documents().at(0).State, DocumentState::Queued);
    EXPECT_EQ(Get(*server, PollTarget("14")).Body.rfind("FORSIGNING\r\n" + Invoice, 0), 0u);
}

TEST_F(CompanyServerTest, StartFailsWithAClearMessage)
{
    // Holds its port for the whole test, which is what makes the "port in use" row fail.
    const auto running = StartServer();
    const struct {
        const char* Name;
        std::function<void(CompanyServerOptions&)> Adjust;
        std::string Mentions;
    } cases[] = {
        { "missing certificate", [](CompanyServerOptions& O) { O.Tls.CertFile = "/nonexistent/cert.pem"; },
            "/nonexistent/cert.pem" },
        { "unreadable trust file",
            [](CompanyServerOptions& O) { O.SignatureTrustFile = "/nonexistent/ca.pem"; },
            "/nonexistent/ca.pem" },
        { "port in use", [&](CompanyServerOptions& O) { O.Port = running->Port(); },
            "127.0.0.1:" + std::to_string(running->Port()) },
        { "not an address", [](CompanyServerOptions& O) { O.BindAddress = "company.example"; },
            "company.example" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        CompanyServerOptions options;
        options.Tls = *tls;
        // The options are valid up to here and each row spoils one of them, so the message has to
        // name that very path, port or address.
        c.Adjust(options);
        CompanyServer server(std::move(options));
        try {
            server.Start();
            ADD_FAILURE() << "started";
        } catch (const std::runtime_error& error) {
            EXPECT_NE(std::string(error.what()).find(c.Mentions), std::string::npos) << error.what();
        }
        // A failed Start must leave the server in the stopped state, not half running.
        EXPECT_FALSE(server.IsRunning());
    }
}

} // namespace
