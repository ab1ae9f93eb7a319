// Our library's operations against the bare OpenSSL calls that do the same work, on the same keys
// and 20480 bytes of data, for EC P-256 and RSA-2048; and a verification with every check (the
// S/MIME purpose, a CRL, a signature time stamp) against CMS_verify and TS_RESP_verify_token.

#include "DemoKey.h"
#include "OpensslPki.h"
#include "platform/codepage/Cp1251.h"
#include "platform/eusign/Base64.h"
#include "platform/eusign/EuSignLibrary.h"
#include "platform/eusign/OpenSslHandles.h"

#include "BenchmarkMain.h"

#include <benchmark/benchmark.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ts.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using namespace eusign;

namespace {

constexpr std::size_t DataSize = 20480;
const std::string Password = "Пароль-Бенчмарк 1";

struct KeySet {
    std::string name;
    demokey::KeyAlgorithm algorithm;
    std::string file; // PKCS#12
    std::string copy; // the same key in a second file, so that alternating reads always decode
    std::vector<std::uint8_t> detached; // a detached signature over the data, made by OpenSSL
};

// A signature whose check has everything to do: a CRL for its issuer, a time-stamp token to verify.
struct Checked {
    std::string trusted; // the trusted-CA folder: the CA and its CRL
    std::vector<std::uint8_t> signature; // detached, with a signature time stamp
    X509StorePtr store; // the same for the bare calls
};

struct Setup {
    fs::path folder;
    demokey::Issued ca;
    std::vector<KeySet> keys;
    std::vector<std::uint8_t> data;
    X509StorePtr store; // the trust store of the bare calls: system store plus the demo CA
    Checked checked;
};

std::vector<std::uint8_t> ReadAll(const std::string& Path)
{
    std::ifstream in(Path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct BareKey {
    EvpPkeyPtr Key;
    X509Ptr Certificate;
    X509StackPtr Chain;
};

// The bare key read: the file's bytes, then PKCS#12 decoding.
BareKey BareRead(const std::string& Path)
{
    const std::vector<std::uint8_t> bytes = ReadAll(Path);
    const unsigned char* cursor = bytes.data();
    const Pkcs12Ptr container(d2i_PKCS12(nullptr, &cursor, static_cast<long>(bytes.size())));
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    STACK_OF(X509)* chain = nullptr;
    if (!container || PKCS12_parse(container.get(), Password.c_str(), &key, &certificate, &chain) != 1)
        throw std::runtime_error("PKCS12_parse");
    BareKey material;
    material.Key.reset(key);
    material.Certificate.reset(certificate);
    material.Chain.reset(chain);
    return material;
}

std::vector<std::uint8_t> BareSign(const BareKey& Key, const std::vector<std::uint8_t>& Data, bool Detached)
{
    const BioPtr input(BIO_new_mem_buf(Data.data(), static_cast<int>(Data.size())));
    const unsigned int flags = CMS_BINARY | CMS_NOSMIMECAP | (Detached ? CMS_DETACHED : 0u);
    const CmsPtr cms(CMS_sign(Key.Certificate.get(), Key.Key.get(), Key.Chain.get(), input.get(), flags));
    unsigned char* der = nullptr;
    const int length = cms ? i2d_CMS_ContentInfo(cms.get(), &der) : 0;
    if (length <= 0)
        throw std::runtime_error("CMS_sign");
    std::vector<std::uint8_t> bytes(der, der + length);
    OPENSSL_free(der);
    return bytes;
}

// The bare calls' way through a missing CRL: an issuer without one is not checked.
int TolerateMissingCrl(int Ok, X509_STORE_CTX* Context)
{
    return Ok == 1 || X509_STORE_CTX_get_error(Context) == X509_V_ERR_UNABLE_TO_GET_CRL ? 1 : 0;
}

// A CA, a signer with the S/MIME purpose, a time-stamp authority and a CRL, by the openssl command.
void PrepareChecked(Setup& Setup)
{
    eusigntest::OpensslCa ca(Setup.folder / "pki", "Quillmark Bench CA");
    const eusigntest::Issued signer
        = ca.Issue("Signer", "keyUsage = critical,digitalSignature\nextendedKeyUsage = emailProtection");
    const eusigntest::Issued tsa
        = ca.Issue("TSA", "keyUsage = critical,digitalSignature\nextendedKeyUsage = critical,timeStamping");
    ca.Revoke(ca.Issue("Revoked", "keyUsage = critical,digitalSignature"));
    const std::string crl = ca.Crl();
    Checked& checked = Setup.checked;
    checked.trusted = (Setup.folder / "checked-trusted").string();
    fs::create_directories(checked.trusted);
    fs::copy_file(ca.Certificate(), fs::path(checked.trusted) / "ca.pem");
    fs::copy_file(crl, fs::path(checked.trusted) / "ca-crl.pem");
    const std::vector<std::uint8_t> signature = eusigntest::OpensslSign(Setup.folder, signer, Setup.data);
    checked.signature
        = eusigntest::WithTimeStamp(signature, ca.TimeStampToken(tsa, eusigntest::SignatureValue(signature)));

    checked.store.reset(X509_STORE_new());
    X509_STORE_set_default_paths(checked.store.get());
    X509_STORE_set_flags(
        checked.store.get(), X509_V_FLAG_PARTIAL_CHAIN | X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL);
    X509_STORE_set_verify_cb(checked.store.get(), TolerateMissingCrl);
    const BioPtr caFile(BIO_new_file(ca.Certificate().c_str(), "r"));
    const X509Ptr caCertificate(PEM_read_bio_X509(caFile.get(), nullptr, nullptr, nullptr));
    const BioPtr crlFile(BIO_new_file(crl.c_str(), "r"));
    const X509CrlPtr revoked(PEM_read_bio_X509_CRL(crlFile.get(), nullptr, nullptr, nullptr));
    if (!caCertificate || !revoked || X509_STORE_add_cert(checked.store.get(), caCertificate.get()) != 1
        || X509_STORE_add_crl(checked.store.get(), revoked.get()) != 1)
        throw std::runtime_error("checked store");
}

Setup& TheSetup()
{
    static Setup setup;
    return setup;
}

void Prepare()
{
    Setup& setup = TheSetup();
    std::string pattern = (fs::temp_directory_path() / "eusign-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr)
        throw std::runtime_error("mkdtemp");
    setup.folder = pattern;
    setup.ca = demokey::MakeCa(demokey::KeyAlgorithm::EcP256, "Тестовий ЦСК");
    fs::create_directories(setup.folder / "trusted");
    const std::string caPem = (setup.folder / "trusted" / "ca.pem").string();
    demokey::WriteFile(caPem, demokey::CertificatePem(setup.ca.Certificate.get()));
    ::setenv("QUILLMARK_TRUSTED_CA", (setup.folder / "trusted").c_str(), 1);
    fs::create_directories(setup.folder / "organisation");
    ::setenv("QUILLMARK_ORG_TRUSTED_CA", (setup.folder / "organisation").c_str(), 1);
    setup.data.resize(DataSize);
    for (std::size_t i = 0; i < DataSize; ++i)
        setup.data[i] = static_cast<std::uint8_t>(i * 31 + 7);
    // The same trust store as the library's: the system's store, the demo CA, partial chains.
    setup.store.reset(X509_STORE_new());
    X509_STORE_set_default_paths(setup.store.get());
    X509_STORE_set_flags(setup.store.get(), X509_V_FLAG_PARTIAL_CHAIN);
    X509_STORE_add_cert(setup.store.get(), setup.ca.Certificate.get());

    for (const auto& [name, algorithm] : { std::pair { "EC", demokey::KeyAlgorithm::EcP256 },
             std::pair { "RSA", demokey::KeyAlgorithm::Rsa2048 } }) {
        const demokey::Issued user = demokey::MakeUser(setup.ca, algorithm);
        KeySet set { name, algorithm, (setup.folder / (std::string(name) + ".p12")).string(),
            (setup.folder / (std::string(name) + "-copy.p12")).string(), {} };
        const std::vector<std::uint8_t> pkcs12
            = demokey::ExportPkcs12(user, setup.ca.Certificate.get(), Password);
        demokey::WriteFile(set.file, pkcs12);
        demokey::WriteFile(set.copy, pkcs12);
        set.detached = BareSign(BareRead(set.file), setup.data, true);
        setup.keys.push_back(std::move(set));
    }
    PrepareChecked(setup);
}

// A started library with the key of Set read.
std::unique_ptr<EuSignLibrary> LibraryWithKey(const KeySet& Set, KeyOwnerInfo& Owner)
{
    auto library = std::make_unique<EuSignLibrary>();
    if (library->EUInitialize() != 0
        || library->EUReadPrivateKeyFile(Set.file.c_str(), cp1251::FromUtf8(Password).c_str(), &Owner) != 0)
        throw std::runtime_error("key read");
    return library;
}

void Check(benchmark::State& State, int Code)
{
    if (Code != 0)
        State.SkipWithError(("code " + std::to_string(Code)).c_str());
}

void OursKeyRead(benchmark::State& State, const KeySet& Set)
{
    KeyOwnerInfo owner;
    const std::unique_ptr<EuSignLibrary> library = LibraryWithKey(Set, owner);
    const std::string password = cp1251::FromUtf8(Password);
    bool second = false;
    for (auto _ : State) {
        // Two files by turns: the key kept from the read before never fits, every read decodes.
        second = !second;
        Check(State,
            library->EUReadPrivateKeyFile((second ? Set.copy : Set.file).c_str(), password.c_str(), &owner));
    }
    library->EUFreeCertOwnerInfo(&owner);
}

void BareKeyRead(benchmark::State& State, const KeySet& Set)
{
    for (auto _ : State)
        benchmark::DoNotOptimize(BareRead(Set.file));
}

void OursForcedReRead(benchmark::State& State, const KeySet& Set)
{
    KeyOwnerInfo owner;
    const std::unique_ptr<EuSignLibrary> library = LibraryWithKey(Set, owner);
    const std::string password = cp1251::FromUtf8(Password);
    for (auto _ : State)
        Check(State, library->EUReadPrivateKeyFile(Set.file.c_str(), password.c_str(), &owner));
    if (library->FullKeyReads() != 1)
        State.SkipWithError("the forced re-read decoded the file");
    library->EUFreeCertOwnerInfo(&owner);
}

void OursSignDetached(benchmark::State& State, const KeySet& Set)
{
    KeyOwnerInfo owner;
    const std::unique_ptr<EuSignLibrary> library = LibraryWithKey(Set, owner);
    const std::vector<std::uint8_t>& data = TheSetup().data;
    for (auto _ : State) {
        char* text = nullptr;
        std::uint8_t* bytes = nullptr;
        std::uint32_t length = 0;
        Check(State, library->EUSignDataContinue(data.data(), DataSize));
        Check(State, library->EUSignDataEnd(&text, &bytes, &length));
        benchmark::DoNotOptimize(text);
    }
    library->EUFreeCertOwnerInfo(&owner);
}

void OursSignAttached(benchmark::State& State, const KeySet& Set)
{
    KeyOwnerInfo owner;
    const std::unique_ptr<EuSignLibrary> library = LibraryWithKey(Set, owner);
    const std::vector<std::uint8_t>& data = TheSetup().data;
    for (auto _ : State) {
        char* text = nullptr;
        std::uint8_t* bytes = nullptr;
        std::uint32_t length = 0;
        Check(State, library->EUSignDataInternal(-1, data.data(), DataSize, &text, &bytes, &length));
        benchmark::DoNotOptimize(text);
    }
    library->EUFreeCertOwnerInfo(&owner);
}

void BareSignBench(benchmark::State& State, const KeySet& Set, bool Detached)
{
    const BareKey key = BareRead(Set.file);
    for (auto _ : State)
        benchmark::DoNotOptimize(BareSign(key, TheSetup().data, Detached));
}

// Our library started for verifying one detached signature, as the program hands it over (Base64
// text). The first verification after the start builds the trust store (the bare calls get theirs
// ready-made): it runs here, before any clock, with TrustedFolder (when given) as the user's folder
// while the library lives (the library follows the folders the environment names).
class VerifyingLibrary {
public:
    VerifyingLibrary(
        const std::vector<std::uint8_t>& Der, bool TimeStamped, const std::string& TrustedFolder = {})
        : text(EncodeBase64(Der.data(), Der.size()))
        , timeStamped(TimeStamped)
    {
        const char* named = std::getenv("QUILLMARK_TRUSTED_CA");
        previous = named != nullptr ? named : "";
        if (!TrustedFolder.empty())
            ::setenv("QUILLMARK_TRUSTED_CA", TrustedFolder.c_str(), 1);
        ready = library.EUInitialize() == 0 && Verify();
    }
    ~VerifyingLibrary() { ::setenv("QUILLMARK_TRUSTED_CA", previous.c_str(), 1); }
    VerifyingLibrary(const VerifyingLibrary&) = delete;
    VerifyingLibrary& operator=(const VerifyingLibrary&) = delete;
    bool Ready() const { return ready; }

    // True when the signature verifies (and its time stamp counts, where it has one).
    bool Verify()
    {
        const std::vector<std::uint8_t>& data = TheSetup().data;
        SignerInfo signer;
        const bool verified = library.EUVerifyDataBegin(text.c_str(), nullptr, 0) == 0
            && library.EUVerifyDataContinue(data.data(), DataSize) == 0
            && library.EUVerifyDataEnd(&signer) == 0 && signer.bTimeStamp == (timeStamped ? 1 : 0);
        library.EUFreeSignInfo(&signer);
        return verified;
    }

private:
    EuSignLibrary library;
    const std::string text;
    const bool timeStamped;
    std::string previous;
    bool ready = false;
};

bool BareVerifyOnce(const KeySet& Set)
{
    const std::vector<std::uint8_t>& data = TheSetup().data;
    const unsigned char* cursor = Set.detached.data();
    const CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(Set.detached.size())));
    const BioPtr input(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    return cms
        && CMS_verify(cms.get(), nullptr, TheSetup().store.get(), input.get(), nullptr, CMS_BINARY) == 1;
}

// The same checks with the bare calls: CMS_verify (the S/MIME signing purpose by default) on a
// store with the CA and its CRL, then TS_RESP_verify_token on the signature time stamp.
bool BareVerifyCheckedOnce()
{
    using TsVerifyContextPtr = OpenSslPtr<TS_VERIFY_CTX, TS_VERIFY_CTX_free>;
    using Pkcs7Ptr = OpenSslPtr<PKCS7, PKCS7_free>;
    using TstInfoPtr = OpenSslPtr<TS_TST_INFO, TS_TST_INFO_free>;
    const Checked& checked = TheSetup().checked;
    const std::vector<std::uint8_t>& data = TheSetup().data;
    const unsigned char* cursor = checked.signature.data();
    const CmsPtr cms(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(checked.signature.size())));
    const BioPtr input(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
    if (!cms || CMS_verify(cms.get(), nullptr, checked.store.get(), input.get(), nullptr, CMS_BINARY) != 1)
        return false;
    CMS_SignerInfo* signer = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms.get()), 0);
    const ASN1_TYPE* value = X509_ATTRIBUTE_get0_type(
        CMS_unsigned_get_attr(
            signer, CMS_unsigned_get_attr_by_NID(signer, NID_id_smime_aa_timeStampToken, -1)),
        0);
    const unsigned char* tokenDer = ASN1_STRING_get0_data(value->value.sequence);
    const Pkcs7Ptr token(d2i_PKCS7(nullptr, &tokenDer, ASN1_STRING_length(value->value.sequence)));
    const ASN1_OCTET_STRING* signatureValue = CMS_SignerInfo_get0_signature(signer);
    const TsVerifyContextPtr context(TS_VERIFY_CTX_new());
    X509_STORE_up_ref(checked.store.get());
    TS_VERIFY_CTX_set_store(context.get(), checked.store.get());
    TS_VERIFY_CTX_set_data(context.get(),
        BIO_new_mem_buf(ASN1_STRING_get0_data(signatureValue), ASN1_STRING_length(signatureValue)));
    TS_VERIFY_CTX_set_flags(context.get(), TS_VFY_VERSION | TS_VFY_SIGNATURE | TS_VFY_SIGNER | TS_VFY_DATA);
    if (TS_RESP_verify_token(context.get(), token.get()) != 1)
        return false;
    const TstInfoPtr info(PKCS7_to_TS_TST_INFO(token.get()));
    return info && TS_TST_INFO_get_time(info.get()) != nullptr;
}

// Runs Once until the clock says enough; a failure stops the benchmark.
template <typename Operation> void Repeat(benchmark::State& State, Operation&& Once)
{
    for (auto _ : State)
        if (!Once()) {
            State.SkipWithError("verification");
            break;
        }
}

void OursVerify(benchmark::State& State, const KeySet& Set)
{
    VerifyingLibrary library(Set.detached, false);
    if (!library.Ready())
        State.SkipWithError("start");
    Repeat(State, [&] { return library.Verify(); });
}

void BareVerify(benchmark::State& State, const KeySet& Set)
{
    Repeat(State, [&] { return BareVerifyOnce(Set); });
}

void OursVerifyChecked(benchmark::State& State)
{
    VerifyingLibrary library(TheSetup().checked.signature, true, TheSetup().checked.trusted);
    if (!library.Ready())
        State.SkipWithError("the checked signature does not verify");
    Repeat(State, [&] { return library.Verify(); });
}

void BareVerifyChecked(benchmark::State& State)
{
    Repeat(State, BareVerifyCheckedOnce);
}

double ThreadCpuSeconds()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Ours and the bare calls by turns in one loop, each on this thread's CPU clock: their ratio holds
// however the load of a shared machine changes during the run.
template <typename Ours, typename Bare>
void SideBySide(benchmark::State& State, Ours&& OursOnce, Bare&& BareOnce)
{
    double ours = 0;
    double bare = 0;
    for (auto _ : State) {
        const double start = ThreadCpuSeconds();
        const bool oursDone = OursOnce();
        const double middle = ThreadCpuSeconds();
        const bool bareDone = BareOnce();
        const double end = ThreadCpuSeconds();
        if (!oursDone || !bareDone) {
            State.SkipWithError("verification");
            break;
        }
        ours += middle - start;
        bare += end - middle;
    }
    const double iterations = static_cast<double>(std::max<benchmark::IterationCount>(State.iterations(), 1));
    State.counters["ours_us"] = ours / iterations * 1e6;
    State.counters["openssl_us"] = bare / iterations * 1e6;
    State.counters["ratio"] = bare > 0 ? ours / bare : 0;
}

void VerifySideBySide(benchmark::State& State, const KeySet& Set)
{
    VerifyingLibrary library(Set.detached, false);
    if (!library.Ready())
        State.SkipWithError("start");
    SideBySide(
        State, [&] { return library.Verify(); }, [&] { return BareVerifyOnce(Set); });
}

void VerifyCheckedSideBySide(benchmark::State& State)
{
    VerifyingLibrary library(TheSetup().checked.signature, true, TheSetup().checked.trusted);
    if (!library.Ready())
        State.SkipWithError("the checked signature does not verify");
    SideBySide(
        State, [&] { return library.Verify(); }, BareVerifyCheckedOnce);
}

void Register()
{
    for (const KeySet& set : TheSetup().keys) {
        const std::string n = set.name;
        benchmain::Add("KeyRead/" + n + "/ours", OursKeyRead, set);
        benchmain::Add("KeyRead/" + n + "/openssl", BareKeyRead, set);
        benchmain::Add("ForcedReRead/" + n + "/ours", OursForcedReRead, set);
        benchmain::Add("SignDetached/" + n + "/ours", OursSignDetached, set);
        benchmain::Add("SignDetached/" + n + "/openssl", BareSignBench, set, true);
        benchmain::Add("SignAttached/" + n + "/ours", OursSignAttached, set);
        benchmain::Add("SignAttached/" + n + "/openssl", BareSignBench, set, false);
        benchmain::Add("Verify/" + n + "/ours", OursVerify, set);
        benchmain::Add("Verify/" + n + "/openssl", BareVerify, set);
        benchmain::Add("Verify/" + n + "/side-by-side", VerifySideBySide, set);
    }
    benchmain::Add("VerifyChecked/EC/ours", OursVerifyChecked);
    benchmain::Add("VerifyChecked/EC/openssl", BareVerifyChecked);
    benchmain::Add("VerifyChecked/EC/side-by-side", VerifyCheckedSideBySide);
}

} // namespace

int main(int argc, char** argv)
{
    return benchmain::Run(argc, argv, "eusign_bench", Prepare, Register, [] {
        std::error_code error;
        fs::remove_all(TheSetup().folder, error);
    });
}
