// Signing at level T against level B, EC P-256 and RSA-2048, 20480 bytes: the same library and
// key, the T side asking a local time-stamping authority (OpenSSL's TS_RESP_CTX behind the
// loopback HTTP handler of the tests) for each signature. The authority's own time for each reply
// is measured inside the handler and reported as the counter "authority_us", so that what level T
// adds beyond it (query, HTTP on loopback, the reply's checks, the token's embedding) is
// T - B - authority_us.

#include "DemoKey.h"
#include "LoopbackTimeStampServer.h"
#include "OpensslPki.h"
#include "platform/codepage/Cp1251.h"
#include "platform/eusign/EuSignLibrary.h"
#include "platform/eusign/OpenSslHandles.h"
#include "platform/http_client/TimeStampTransfer.h"

#include "BenchmarkMain.h"

#include <benchmark/benchmark.h>

#include <openssl/pem.h>
#include <openssl/ts.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace eusign;

namespace {

// Prepare fills the one static Setup with two CAs, a PKCS#12 key for each algorithm, the data, the
// time-stamping authority and its loopback server. Register reads the key list from there, so it
// needs Prepare to have run, and adds Sign at both levels for each key. In a level T run the
// transfer that Sign gives the library posts the query to the server, whose handler Reply answers
// with the shared authority and adds to the shared totals. Sign takes the growth of those totals
// over its own loop to get the mean time per reply.
constexpr std::size_t DataSize = 20480;
const std::string Password = "Пароль-Бенчмарк 1";

using TsResponseContextPtr = OpenSslPtr<TS_RESP_CTX, TS_RESP_CTX_free>;
using TsResponsePtr = OpenSslPtr<TS_RESP, TS_RESP_free>;

// The totals are atomic because Reply may add to them on another thread than the one where Sign
// reads them. The server is declared last so that it is destroyed first, while the authority and
// totals its handler uses still exist.
struct Setup {
    fs::path folder;
    std::vector<std::pair<std::string, std::string>> keys; // name, PKCS#12 file
    std::vector<std::uint8_t> data;
    TsResponseContextPtr authority;
    std::atomic<std::int64_t> authorityNanoseconds { 0 };
    std::atomic<std::int64_t> authorityReplies { 0 };
    std::unique_ptr<LoopbackTimeStampServer> server;
};

// Built on the first call, the same object afterwards. Reply receives nothing but the query, so
// this is its way to the authority.
Setup& TheSetup()
{
    static Setup setup;
    return setup;
}

// The OpenSSL reader is a template argument, so one body serves certificates and private keys. The
// caller owns the result; null means either that the file did not open or that it did not parse.
template <typename T, T* (*Read)(BIO*, T**, pem_password_cb*, void*)> T* ReadPem(const std::string& Path)
{
    const BioPtr file(BIO_new_file(Path.c_str(), "r"));
    return file ? Read(file.get(), nullptr, nullptr, nullptr) : nullptr;
}

// The authority's reply to Query, timed.
std::optional<std::vector<std::uint8_t>> Reply(const std::vector<std::uint8_t>& Query)
{
    Setup& setup = TheSetup();
    const auto start = std::chrono::steady_clock::now();
    // The BIO reads Query's bytes in place without copying them, so Query must outlive it.
    const BioPtr query(BIO_new_mem_buf(Query.data(), static_cast<int>(Query.size())));
    // OpenSSL can also return a response whose status is a rejection. It is encoded, sent and
    // counted like a granted one; judging it is left to the receiver.
    const TsResponsePtr response(
        query ? TS_RESP_create_response(setup.authority.get(), query.get()) : nullptr);
    std::vector<std::uint8_t> der;
    if (!response || !EncodeDer<TS_RESP>(response.get(), i2d_TS_RESP, der))
        return std::nullopt;
    // Reached only when a reply was encoded, so the time and the count grow together. The span
    // covers parsing the query, signing the token and the DER encoding, but not the HTTP exchange.
    setup.authorityNanoseconds
        += std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)
               .count();
    ++setup.authorityReplies;
    return der;
}

void Prepare()
{
    Setup& setup = TheSetup();
    // mkdtemp replaces the X's in place, hence a modifiable string rather than a constant.
    std::string pattern = (fs::temp_directory_path() / "levels-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp");
    setup.folder = pattern;
    const demokey::Issued ca = demokey::MakeCa(demokey::KeyAlgorithm::EcP256, "Тестовий ЦСК");
    eusigntest::OpensslCa tsaCa(setup.folder / "tsa-ca", "Quillmark Bench TSA CA");
    // TS_RESP_CTX_set_signer_cert below accepts only a certificate fit for time-stamping, which is
    // why the extended key usage is there and is critical.
    const eusigntest::Issued tsa = tsaCa.Issue(
        "TSA", "keyUsage = critical,digitalSignature\nextendedKeyUsage = critical,timeStamping");
    fs::create_directories(setup.folder / "trusted");
    demokey::WriteFile(
        (setup.folder / "trusted" / "ca.pem").string(), demokey::CertificatePem(ca.Certificate.get()));
    fs::copy_file(tsaCa.Certificate(), setup.folder / "trusted" / "tsa-ca.pem");
    ::setenv("QUILLMARK_TRUSTED_CA", (setup.folder / "trusted").c_str(), 1);
    // Nothing is put into this folder: the variable set from it names an existing folder without
    // certificates.
    fs::create_directories(setup.folder / "organisation");
    ::setenv("QUILLMARK_ORG_TRUSTED_CA", (setup.folder / "organisation").c_str(), 1);
    setup.data.resize(DataSize);
    // Repeatable bytes, so both levels sign the same data: 7, 38, 69 and so on, wrapping at 256 (i
    // = 9 gives 286, stored as 30).
    for (std::size_t i = 0; i < DataSize; ++i)
        setup.data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    for (const auto& [name, algorithm] : { std::pair { "EC", demokey::KeyAlgorithm::EcP256 },
             std::pair { "RSA", demokey::KeyAlgorithm::Rsa2048 } }) {
        const std::string file = (setup.folder / (std::string(name) + ".p12")).string();
        demokey::WriteFile(
            file, demokey::ExportPkcs12(demokey::MakeUser(ca, algorithm), ca.Certificate.get(), Password));
        setup.keys.emplace_back(name, file);
    }

    setup.authority.reset(TS_RESP_CTX_new());
    const X509Ptr certificate(ReadPem<X509, PEM_read_bio_X509>(tsa.Certificate));
    const EvpPkeyPtr key(ReadPem<EVP_PKEY, PEM_read_bio_PrivateKey>(tsa.Key));
    const Asn1ObjectPtr policy(OBJ_txt2obj("1.2.3.4.1", 1));
    // The context keeps its own references to the certificate and key and its own copy of the
    // policy, so the local pointers may go at the end of this function. SHA-256 is the one digest
    // added, so a query with another imprint digest is rejected.
    if (!setup.authority || !certificate || !key || !policy
        || TS_RESP_CTX_set_signer_cert(setup.authority.get(), certificate.get()) != 1
        || TS_RESP_CTX_set_signer_key(setup.authority.get(), key.get()) != 1
        || TS_RESP_CTX_set_def_policy(setup.authority.get(), policy.get()) != 1
        || TS_RESP_CTX_add_md(setup.authority.get(), EVP_sha256()) != 1
        || TS_RESP_CTX_set_signer_digest(setup.authority.get(), EVP_sha256()) != 1)
        throw std::runtime_error("time-stamping authority");
    // Started last, because a query may be answered only once the authority is complete.
    setup.server = std::make_unique<LoopbackTimeStampServer>(Reply);
}

void Sign(benchmark::State& State, const std::string& File, SignatureLevel Level)
{
    Setup& setup = TheSetup();
    EuSignLibrary library;
    KeyOwnerInfo owner;
    if (library.EUInitialize() != 0
        || library.EUReadPrivateKeyFile(File.c_str(), cp1251::FromUtf8(Password).c_str(), &owner) != 0)
        throw std::runtime_error("key read");
    SignaturePolicy policy;
    policy.Level = Level;
    policy.Authorities = { setup.server->Url() };
    // Set for level B as well, so that the two runs differ in Level alone.
    library.EUSetSignaturePolicy(policy,
        [](const std::string& Url, const std::vector<std::uint8_t>& Query, std::chrono::milliseconds Timeout,
            std::vector<std::uint8_t>& Answer, std::string& Failure) {
            return PostTimeStampQuery(Url, Query, TimeStampProxy {}, Timeout, Answer, Failure);
        });
    // The totals run on through all the runs of the process, so each run needs its own starting
    // point: 40 replies before and 140 after mean 100 here.
    const std::int64_t nanosecondsBefore = setup.authorityNanoseconds;
    const std::int64_t repliesBefore = setup.authorityReplies;
    for (auto _ : State) {
        char* text = nullptr;
        std::uint8_t* bytes = nullptr;
        std::uint32_t length = 0;
        if (library.EUSignDataContinue(setup.data.data(), DataSize) != 0
            || library.EUSignDataEnd(&text, &bytes, &length) != 0) {
            State.SkipWithError(library.EUGetErrorReasons().c_str());
            break;
        }
        benchmark::DoNotOptimize(text);
    }
    const std::int64_t replies = setup.authorityReplies - repliesBefore;
    // One reply per signature is what makes authority_us comparable with the time of an iteration;
    // a missing or an extra reply would break the subtraction.
    if (Level == SignatureLevel::T && replies != static_cast<std::int64_t>(State.iterations()))
        State.SkipWithError("not every signature was time-stamped");
    // Level B gets no replies, and the test avoids dividing by zero. Otherwise 6000000 ns over 20
    // replies is 6000 µs / 20 = 300 µs.
    State.counters["authority_us"] = replies == 0
        ? 0.0
        : static_cast<double>(setup.authorityNanoseconds - nanosecondsBefore) / 1000.0
            / static_cast<double>(replies);
    library.EUFreeCertOwnerInfo(&owner);
}

void Register()
{
    for (const auto& [name, file] : TheSetup().keys) {
        benchmain::Add("Sign/" + name + "/B", Sign, file, SignatureLevel::B);
        benchmain::Add("Sign/" + name + "/T", Sign, file, SignatureLevel::T);
    }
}

} // namespace

int main(int argc, char** argv)
{
    return benchmain::Run(argc, argv, "signature_levels_bench", Prepare, Register, [] {
        // The server stops before the folder goes. The overload with an error code keeps a failed
        // removal from throwing at exit.
        TheSetup().server.reset();
        std::error_code error;
        fs::remove_all(TheSetup().folder, error);
    });
}
