// What revocation checks and long-term signatures cost, 20480 bytes, EC P-256 keys that openssl ca
// issues for the run.
//
// Verify/*: a detached signature (openssl cms) verified by a signer whose certificate names a
// loopback OCSP responder, with the checker's cache warm (one untimed verification first), against
// the same verification of a signer whose certificate names no source and a library without a
// revocation transport, so that nothing is checked.
//
// Sign/*: signing at level LT against level T with the same local time-stamping authority
// (OpenSSL's TS_RESP_CTX behind the loopback handler of the tests, its certificate naming the
// responder too) and the same responder (`openssl ocsp` behind the loopback revocation server),
// the signer's status checked before each signature. Sign/T and Sign/LT: one untimed signature
// first, so that the answers are cached (and, for LT, made within the clock tolerance before each
// time stamp: none is fetched again). Sign/T/Cold and Sign/LT/Cold: every signature with nothing
// cached (the library started afresh and the key read before each, untimed), so that each waits
// for every answer it needs: T the signer's, LT also the authority's. Both handlers time their
// own work: "authority_us" and "responder_us" are that time for each signature,
// "responder_requests" the responder's requests for each signature and "responder_reply_us" its
// time for each answer.

#include "LoopbackTimeStampServer.h"
#include "OpensslPki.h"
#include "platform/codepage/Cp1251.h"
#include "platform/eusign/EuSignLibrary.h"
#include "platform/eusign/OpenSslHandles.h"
#include "platform/eusign/TrustStore.h"
#include "platform/http_client/RevocationHttpTransport.h"
#include "platform/http_client/TimeStampTransfer.h"
#include "support/LoopbackRevocationServer.h"

#include "BenchmarkMain.h"

#include <benchmark/benchmark.h>

#include <openssl/pem.h>
#include <openssl/ts.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace eusign;

namespace {

constexpr std::size_t DataSize = 20480;
const std::string Password = "revocation-bench";

using TsResponseContextPtr = OpenSslPtr<TS_RESP_CTX, TS_RESP_CTX_free>;
using TsResponsePtr = OpenSslPtr<TS_RESP, TS_RESP_free>;
using Clock = std::chrono::steady_clock;

struct Setup {
    fs::path folder;
    std::unique_ptr<testsupport::LoopbackRevocationServer> responder;
    std::unique_ptr<eusigntest::OpensslCa> ca;
    eusigntest::Issued withResponder; // names the responder (AIA)
    eusigntest::Issued withoutSources; // names no responder nor distribution point
    std::string withResponderFile;
    eusigntest::Bytes data;
    eusigntest::Bytes signatureWithResponder;
    eusigntest::Bytes signatureWithoutSources;
    TsResponseContextPtr authority;
    std::unique_ptr<LoopbackTimeStampServer> authorityServer;
    std::atomic<std::int64_t> authorityNanoseconds { 0 };
    std::atomic<std::int64_t> responderNanoseconds { 0 };
    std::atomic<std::int64_t> responderRequests { 0 };
};

Setup& TheSetup()
{
    static Setup setup;
    return setup;
}

template <typename T, T* (*Read)(BIO*, T**, pem_password_cb*, void*)> T* ReadPem(const std::string& Path)
{
    const BioPtr file(BIO_new_file(Path.c_str(), "r"));
    return file ? Read(file.get(), nullptr, nullptr, nullptr) : nullptr;
}

std::int64_t NanosecondsSince(Clock::time_point Start)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - Start).count();
}

// The authority's reply to Query, timed.
std::optional<std::vector<std::uint8_t>> TimeStampReply(const std::vector<std::uint8_t>& Query)
{
    Setup& setup = TheSetup();
    const auto start = Clock::now();
    const BioPtr query(BIO_new_mem_buf(Query.data(), static_cast<int>(Query.size())));
    const TsResponsePtr response(
        query ? TS_RESP_create_response(setup.authority.get(), query.get()) : nullptr);
    std::vector<std::uint8_t> der;
    if (!response || !EncodeDer<TS_RESP>(response.get(), i2d_TS_RESP, der))
        return std::nullopt;
    setup.authorityNanoseconds += NanosecondsSince(start);
    return der;
}

void Prepare()
{
    Setup& setup = TheSetup();
    std::string pattern = (fs::temp_directory_path() / "revocation-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp");
    setup.folder = pattern;
    setup.responder
        = std::make_unique<testsupport::LoopbackRevocationServer>(setup.folder / "responder", 100000);
    setup.ca = std::make_unique<eusigntest::OpensslCa>(setup.folder / "ca", "Revocation Bench CA");
    const eusigntest::Issued responderKey
        = setup.ca->Issue("Revocation Bench Responder", "extendedKeyUsage = OCSPSigning");
    const eusigntest::Issued tsa = setup.ca->Issue("Revocation Bench TSA",
        "keyUsage = critical,digitalSignature\nextendedKeyUsage = critical,timeStamping\n"
        "authorityInfoAccess = OCSP;URI:"
            + setup.responder->Url("/ocsp"));
    setup.withResponder = setup.ca->Issue(
        "Signer With Responder", "authorityInfoAccess = OCSP;URI:" + setup.responder->Url("/ocsp"));
    setup.withoutSources = setup.ca->Issue("Signer Without Sources", "");
    setup.withResponderFile = setup.ca->Pkcs12(setup.withResponder, Password);

    // The responder, timed inside its handler: `openssl ocsp` answering from the CA's database,
    // each answer valid for ten minutes.
    const testsupport::OpensslOcspSetup ocsp { (setup.folder / "ca" / "index.txt").string(),
        setup.ca->Certificate(), responderKey.Certificate, responderKey.Key, "-nmin 10" };
    const fs::path exchanges = setup.folder / "exchanges";
    fs::create_directories(exchanges);
    setup.responder->Serve("/ocsp", [ocsp, exchanges](const testsupport::Bytes& Body) {
        const auto start = Clock::now();
        testsupport::HttpAnswer answer { 200, "application/ocsp-response",
            testsupport::OpensslOcspReply(ocsp, Body, exchanges) };
        TheSetup().responderNanoseconds += NanosecondsSince(start);
        ++TheSetup().responderRequests;
        return answer;
    });

    fs::create_directories(setup.folder / "trusted");
    fs::copy_file(setup.ca->Certificate(), setup.folder / "trusted" / "ca.pem");
    ::setenv(TrustedCaVariable, (setup.folder / "trusted").c_str(), 1);
    fs::create_directories(setup.folder / "organisation");
    ::setenv(OrganisationTrustedCaVariable, (setup.folder / "organisation").c_str(), 1);

    setup.data.resize(DataSize);
    for (std::size_t i = 0; i < DataSize; ++i)
        setup.data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    setup.signatureWithResponder = eusigntest::OpensslSign(setup.folder, setup.withResponder, setup.data);
    setup.signatureWithoutSources = eusigntest::OpensslSign(setup.folder, setup.withoutSources, setup.data);

    setup.authority.reset(TS_RESP_CTX_new());
    const X509Ptr certificate(ReadPem<X509, PEM_read_bio_X509>(tsa.Certificate));
    const EvpPkeyPtr key(ReadPem<EVP_PKEY, PEM_read_bio_PrivateKey>(tsa.Key));
    const Asn1ObjectPtr policy(OBJ_txt2obj("1.2.3.4.1", 1));
    if (!setup.authority || !certificate || !key || !policy
        || TS_RESP_CTX_set_signer_cert(setup.authority.get(), certificate.get()) != 1
        || TS_RESP_CTX_set_signer_key(setup.authority.get(), key.get()) != 1
        || TS_RESP_CTX_set_def_policy(setup.authority.get(), policy.get()) != 1
        || TS_RESP_CTX_add_md(setup.authority.get(), EVP_sha256()) != 1
        || TS_RESP_CTX_set_signer_digest(setup.authority.get(), EVP_sha256()) != 1)
        throw std::runtime_error("time-stamping authority");
    setup.authorityServer = std::make_unique<LoopbackTimeStampServer>(TimeStampReply);
}

int Verify(EuSignLibrary& Library, const eusigntest::Bytes& Der, const eusigntest::Bytes& Data)
{
    int code = Library.EUVerifyDataBegin(nullptr, Der.data(), static_cast<std::uint32_t>(Der.size()));
    if (code == 0)
        code = Library.EUVerifyDataContinue(Data.data(), static_cast<std::uint32_t>(Data.size()));
    SignerInfo info;
    if (code == 0)
        code = Library.EUVerifyDataEnd(&info);
    Library.EUFreeSignInfo(&info);
    return code;
}

void VerifySignature(benchmark::State& State, bool Checked)
{
    Setup& setup = TheSetup();
    EuSignLibrary library;
    if (library.EUInitialize() != 0)
        throw std::runtime_error("library");
    if (Checked)
        library.EUSetRevocationTransport(std::make_shared<RevocationHttpTransport>());
    const eusigntest::Bytes& der = Checked ? setup.signatureWithResponder : setup.signatureWithoutSources;
    // Untimed: reads the trust store and, when checked, fills the cache with the responder's answer.
    if (Verify(library, der, setup.data) != 0) {
        State.SkipWithError(library.EUGetErrorReasons().c_str());
        return;
    }
    const std::int64_t requestsBefore = setup.responderRequests;
    for (auto _ : State) {
        if (Verify(library, der, setup.data) != 0) {
            State.SkipWithError(library.EUGetErrorReasons().c_str());
            break;
        }
    }
    State.counters["responder_requests"] = static_cast<double>(setup.responderRequests - requestsBefore);
}

// Signs the data once; Length takes the signature's size.
bool SignOnce(EuSignLibrary& Library, std::uint32_t& Length)
{
    char* text = nullptr;
    std::uint8_t* bytes = nullptr;
    Length = 0;
    const bool signedData = Library.EUSignDataContinue(TheSetup().data.data(), DataSize) == 0
        && Library.EUSignDataEnd(&text, &bytes, &Length) == 0;
    benchmark::DoNotOptimize(bytes);
    return signedData;
}

// A started library with the signer's key read, its revocation transport and the policy of Level.
std::unique_ptr<EuSignLibrary> SigningLibrary(SignatureLevel Level, KeyOwnerInfo& Owner)
{
    Setup& setup = TheSetup();
    auto library = std::make_unique<EuSignLibrary>();
    if (library->EUInitialize() != 0
        || library->EUReadPrivateKeyFile(
               setup.withResponderFile.c_str(), cp1251::FromUtf8(Password).c_str(), &Owner)
            != 0)
        throw std::runtime_error("key read");
    library->EUSetRevocationTransport(std::make_shared<RevocationHttpTransport>());
    SignaturePolicy policy;
    policy.Level = Level;
    policy.Authorities = { setup.authorityServer->Url() };
    policy.Revocation = RevocationMode::Hard; // a signature only with every status known
    library->EUSetSignaturePolicy(policy,
        [](const std::string& Url, const std::vector<std::uint8_t>& Query, std::chrono::milliseconds Timeout,
            std::vector<std::uint8_t>& Answer, std::string& Failure) {
            return PostTimeStampQuery(Url, Query, TimeStampProxy {}, Timeout, Answer, Failure);
        });
    return library;
}

// Cold: every signature with a library started afresh (its trust store built by an untimed
// verification of a signer that names no source), so that no answer is cached.
void Sign(benchmark::State& State, SignatureLevel Level, bool Cold)
{
    Setup& setup = TheSetup();
    KeyOwnerInfo owner;
    std::unique_ptr<EuSignLibrary> library = SigningLibrary(Level, owner);
    std::uint32_t length = 0;
    // Untimed: reads the trust store and fills the cache with the responder's answers.
    if (!SignOnce(*library, length)) {
        State.SkipWithError(library->EUGetErrorReasons().c_str());
        library->EUFreeCertOwnerInfo(&owner);
        return;
    }
    const std::int64_t authorityBefore = setup.authorityNanoseconds;
    const std::int64_t responderBefore = setup.responderNanoseconds;
    const std::int64_t requestsBefore = setup.responderRequests;
    std::int64_t untimedRequests = 0;
    std::int64_t untimedResponder = 0;
    for (auto _ : State) {
        if (Cold) {
            State.PauseTiming();
            const std::int64_t requests = setup.responderRequests;
            const std::int64_t responder = setup.responderNanoseconds;
            library->EUFreeCertOwnerInfo(&owner);
            library = SigningLibrary(Level, owner);
            if (Verify(*library, setup.signatureWithoutSources, setup.data) != 0)
                State.SkipWithError("verification");
            untimedRequests += setup.responderRequests - requests;
            untimedResponder += setup.responderNanoseconds - responder;
            State.ResumeTiming();
        }
        if (!SignOnce(*library, length)) {
            State.SkipWithError(library->EUGetErrorReasons().c_str());
            break;
        }
    }
    const double signatures = static_cast<double>(std::max<benchmark::IterationCount>(State.iterations(), 1));
    State.counters["signature_bytes"] = length;
    State.counters["authority_us"]
        = static_cast<double>(setup.authorityNanoseconds - authorityBefore) / 1000.0 / signatures;
    State.counters["responder_us"]
        = static_cast<double>(setup.responderNanoseconds - responderBefore - untimedResponder) / 1000.0
        / signatures;
    State.counters["responder_requests"]
        = static_cast<double>(setup.responderRequests - requestsBefore - untimedRequests) / signatures;
    State.counters["responder_reply_us"] = setup.responderRequests == 0
        ? 0.0
        : static_cast<double>(setup.responderNanoseconds) / 1000.0
            / static_cast<double>(setup.responderRequests);
    library->EUFreeCertOwnerInfo(&owner);
}

void Register()
{
    benchmain::Add("Verify/WithoutRevocation", VerifySignature, false);
    benchmain::Add("Verify/CachedOcsp", VerifySignature, true);
    benchmain::Add("Sign/T", Sign, SignatureLevel::T, false);
    benchmain::Add("Sign/LT", Sign, SignatureLevel::LT, false);
    benchmain::Add("Sign/T/Cold", Sign, SignatureLevel::T, true);
    benchmain::Add("Sign/LT/Cold", Sign, SignatureLevel::LT, true);
}

} // namespace

int main(int argc, char** argv)
{
    return benchmain::Run(argc, argv, "revocation_bench", Prepare, Register, [] {
        TheSetup().authorityServer.reset();
        TheSetup().responder.reset();
        std::error_code error;
        fs::remove_all(TheSetup().folder, error);
    });
}
