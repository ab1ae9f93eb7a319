#pragma once

// What the library's operations share: its state and the helpers around it. Each group of
// operations has a source file of its own (EuSignLibrary.cpp: start, stop and descriptions;
// LibraryKeys.cpp: key reading and key media; LibrarySigning.cpp: signing and time stamps on
// signatures; LibraryVerification.cpp: verification; LibraryHashes.cpp: signing and verifying a
// digest; LibraryRevocation.cpp: the signer's revocation status; LibraryLongTerm.cpp: the evidence
// of long-term signatures and the journal's runs of failures).

#include "platform/eusign/EuSignLibrary.h"

#include "platform/codepage/Cp1251.h"
#include "platform/eusign/Base64.h"
#include "platform/eusign/CertificateDetails.h"
#include "platform/eusign/CmsSignature.h"
#include "platform/eusign/KeyFile.h"
#include "platform/eusign/KeyMedia.h"
#include "platform/eusign/OpenSslErrors.h"
#include "platform/eusign/OpenSslHandles.h"
#include "platform/eusign/PasswordTagger.h"
#include "platform/eusign/Pkcs11Token.h"
#include "platform/eusign/Revocation.h"
#include "platform/eusign/SignerStatus.h"
#include "platform/eusign/SigningKeys.h"
#include "platform/eusign/TimeStamps.h"
#include "platform/eusign/TrustStore.h"
#include "platform/eusign/TrustStoreCache.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace eusign {

// Passwords are read up to their first zero byte, at most this many bytes.
constexpr std::size_t MaxPasswordBytes = 65;

constexpr char TimeStampIgnored[] = "Позначку часу підпису не враховано: ";

// A password or key file in memory, wiped when it goes.
class SecretBytes {
public:
    std::string Text;
    std::vector<std::uint8_t> Bytes;
    SecretBytes() = default;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes()
    {
        OPENSSL_cleanse(Text.data(), Text.size());
        OPENSSL_cleanse(Bytes.data(), Bytes.size());
    }
};

// A key that is ready, with what is needed to recognise a read of the same file (or the same key
// on the same token) with the same password, and the owner's texts as the program gets them.
struct LoadedKey {
    KeyMaterial Material;
    FileIdentity Identity;
    std::optional<TokenKeyIdentity> Token; // set for a key on a token
    std::optional<PasswordTag> Tag;
    std::string Serial;
    std::string OwnerName;
    std::string OwnerOrganization;
};

// The transport the program handed over, or none: every fetch then fails. The checker keeps a
// reference to this one object, while the program may replace the transport behind it.
class HandedRevocationTransport final : public RevocationTransport {
public:
    void Set(std::shared_ptr<RevocationTransport> Transport)
    {
        const std::lock_guard lock(mutex);
        transport = std::move(Transport);
    }

    RevocationFetchReply Fetch(const RevocationFetch& Request) override
    {
        std::shared_ptr<RevocationTransport> current;
        {
            const std::lock_guard lock(mutex);
            current = transport;
        }
        if (current)
            return current->Fetch(Request);
        RevocationFetchReply reply;
        reply.Failure = "немає транспорту для запитів про відкликання";
        return reply;
    }

private:
    std::mutex mutex;
    std::shared_ptr<RevocationTransport> transport;
};

inline SignTime ToSignTime(std::int64_t Seconds)
{
    // Shown in the machine's local time, as the program's other times are.
    const std::time_t time = static_cast<std::time_t>(Seconds);
    struct tm local { };
    SignTime result;
    if (localtime_r(&time, &local) == nullptr)
        return result;
    result.wYear = static_cast<std::uint16_t>(local.tm_year + 1900);
    result.wMonth = static_cast<std::uint16_t>(local.tm_mon + 1);
    result.wDayOfWeek = static_cast<std::uint16_t>(local.tm_wday);
    result.wDay = static_cast<std::uint16_t>(local.tm_mday);
    result.wHour = static_cast<std::uint16_t>(local.tm_hour);
    result.wMinute = static_cast<std::uint16_t>(local.tm_min);
    result.wSecond = static_cast<std::uint16_t>(std::min(local.tm_sec, 59));
    return result;
}

inline int CodeOf(VerifyResult Result)
{
    switch (Result) {
    case VerifyResult::Valid:
        return LibraryCode::Success;
    case VerifyResult::NoContent:
        return EuSignLibrary::NoSignedContent;
    case VerifyResult::SignerCertificateMissing:
        return EuSignLibrary::SignerCertificateMissing;
    case VerifyResult::UnsupportedAlgorithm:
        return EuSignLibrary::UnsupportedAlgorithm;
    case VerifyResult::BadSignature:
        return EuSignLibrary::BadSignature;
    case VerifyResult::DataMismatch:
        return EuSignLibrary::DataMismatch;
    case VerifyResult::SignerNotTrusted:
        return EuSignLibrary::SignerNotTrusted;
    case VerifyResult::SignerExpired:
        return EuSignLibrary::SignerExpired;
    case VerifyResult::SignerKeyUsage:
        return EuSignLibrary::SignerKeyUsage;
    case VerifyResult::SignerRevoked:
        return EuSignLibrary::SignerRevoked;
    case VerifyResult::RevocationListInvalid:
        return EuSignLibrary::RevocationListInvalid;
    case VerifyResult::ContentTypeMismatch:
        return EuSignLibrary::ContentTypeMismatch;
    case VerifyResult::WeakDigest:
        return EuSignLibrary::WeakDigest;
    case VerifyResult::WeakKey:
        return EuSignLibrary::WeakRsaKey;
    case VerifyResult::CounterSignatureInvalid:
        return EuSignLibrary::CounterSignatureInvalid;
    case VerifyResult::Failed:
        break;
    }
    return EuSignLibrary::VerificationFailed;
}

inline int CodeOf(TokenResult Result)
{
    switch (Result) {
    case TokenResult::Read:
        return LibraryCode::Success;
    case TokenResult::NoSuchToken:
        return LibraryCode::NoKeyOnMedium;
    case TokenResult::WrongPin:
        return LibraryCode::BadPassword;
    case TokenResult::PinFinalTry:
        return EuSignLibrary::PinFinalTry;
    case TokenResult::PinLocked:
        return EuSignLibrary::PinLocked;
    case TokenResult::NoSigningKey:
        return EuSignLibrary::TokenNoSigningKey;
    case TokenResult::Failed:
        break;
    }
    return EuSignLibrary::TokenFailed;
}

inline int CodeOf(KeyFileResult Result)
{
    switch (Result) {
    case KeyFileResult::Read:
        return LibraryCode::Success;
    case KeyFileResult::CannotOpen:
        return LibraryCode::KeyFileNotFound;
    case KeyFileResult::Undecodable:
        return LibraryCode::BadPassword;
    case KeyFileResult::NoCertificate:
        break;
    }
    return EuSignLibrary::KeyCertificateMissing;
}

inline void CopyName(const std::string& Utf8, char* Name)
{
    const std::string text = cp1251::FromUtf8(Utf8);
    const std::size_t length = std::min<std::size_t>(text.size(), KeyMediaNameBufferSize - 1);
    std::memcpy(Name, text.data(), length);
    Name[length] = '\0';
}

// Each library object has a number of its own, so that a thread's kept reasons are never taken
// for those of another object (one made later at the same address, say).
inline std::atomic<std::uint64_t> nextLibraryNumber { 1 };

// What the library can tell about a thread's last call beyond its code, and which object the
// call went to. Kept per thread, as OpenSSL keeps its error queue: a call on one thread never
// replaces what another thread is about to read.
struct KeptReasons {
    std::uint64_t Library = 0;
    std::string Text; // 8-bit text
};
inline thread_local KeptReasons keptReasons;

// What a long-term signature carries beyond its time stamp: gathered once the time stamp is had,
// for the time-stamping authority's chain while its token is checked and for the signer's chain
// after (LibraryLongTerm.cpp).
struct LongTermEvidence {
    std::time_t StampTime = 0; // the token's genTime: the evidence must be issued after it
    std::vector<std::vector<std::uint8_t>> Certificates; // both chains, trust anchors included (DER)
    RevocationValues Values; // the evidence of the other certificates of both chains
    std::vector<std::vector<std::uint8_t>> Asked; // the certificates whose status was asked (DER)
    // Certificates without evidence, each by its name (CertificateName) with why: soft signs
    // without it, hard refuses (140).
    std::vector<std::pair<std::string, std::string>> Missing;
    // Certificates whose sources gave answers that failed their checks: refused under either
    // policy (140).
    std::vector<std::pair<std::string, std::string>> Distrusted;
    std::string Revoked; // a revoked certificate of the chains: its name and the answer's notes
};

inline void ClearCells(char** SignatureText, std::uint8_t** ResultBytes, std::uint32_t* ResultLength)
{
    if (SignatureText != nullptr)
        *SignatureText = nullptr;
    if (ResultBytes != nullptr)
        *ResultBytes = nullptr;
    if (ResultLength != nullptr)
        *ResultLength = 0;
}

} // namespace eusign

using namespace eusign;

struct EuSignLibrary::State {
    // Every entry point holds it: calls may come from any thread, and each sees the state whole.
    std::mutex mutex;
    const std::uint64_t number = nextLibraryNumber++;

    std::map<int, std::string> descriptions; // 8-bit texts, for the library's life
    std::string unknownDescription;
    std::string note; // what the running call has to tell beside its code (UTF-8)

    ProviderPtr legacyProvider;
    bool initialized = false;
    int uiMode = 0;

    // The PKCS#11 module, loaded when tokens are first needed; the tokens as last listed, or why
    // they could not be; the module the settings name. Declared before the key, which must go
    // first: a token key's EVP_PKEY lives in the module.
    std::shared_ptr<Pkcs11Module> tokenModule;
    std::optional<std::vector<Token>> tokens;
    std::string tokenFailure;
    std::string configuredModule;
    // A module being loaded ahead of need, with the path it is loaded from and why it failed.
    struct PreloadedModule {
        std::unique_ptr<Pkcs11Module> Module;
        std::string Failure;
    };
    std::future<PreloadedModule> preload;
    std::string preloadPath;
    bool tokenListDeferred = false;
    // PINs that a token refused during this run (by their tags), with the code each got: the same
    // wrong PIN is not sent again, since every try counts down the token's tries.
    std::map<std::string, std::vector<std::pair<PasswordTag, int>>> refusedPins;

    // The key of the last successful read, and what tags its password (empty tag when OpenSSL
    // cannot make one: no shortcut then). The tag key is drawn at the first read, not at start:
    // nothing else at start needs OpenSSL's random generator.
    std::shared_ptr<LoadedKey> key;
    PasswordTagger tagger;
    std::uint64_t fullKeyReads = 0;

    std::optional<MediaList> media; // the media as last enumerated
    // The trust store: built at the first call that needs it, and again when a folder changed.
    // trustStore is a reference to the build in trust.
    TrustStoreCache trustStores;
    std::shared_ptr<const TrustStoreBuild> trust;
    X509StorePtr trustStore;
    TimeStampAuthorities timeStampAuthorities; // whose chains to trustStore were checked
    SignerStatusCache signerStatus; // of the key that is ready, against trust

    // What signatures carry, and how time stamps reach their authorities. stampFailureRun: the
    // last signature that wanted a time stamp went without one (the notice of a run of such
    // signatures is given once); signingNotice: what EUTakeSigningNotice hands out (UTF-8).
    SignaturePolicy policy;
    TimeStampTransport transport;
    bool stampFailureRun = false;
    std::string signingNotice;
    // Sources in a run of failures: time-stamping authorities and revocation sources by their
    // addresses, certificates without long-term evidence by their names. Each run is told once in
    // the journal, until the source answers again (LibraryLongTerm.cpp).
    std::set<std::string> failingSources;

    // The signer's revocation checks, with their cache of answers (cleared by EUFinalize).
    HandedRevocationTransport revocationTransport;
    RevocationChecker revocation { revocationTransport };

    std::vector<std::uint8_t> signData; // collected by EUSignDataContinue
    CmsPtr verifySignature; // set by EUVerifyDataBegin
    std::vector<std::uint8_t> verifyData; // collected by EUVerifyDataContinue

    // Result cells: valid until the next signing or verifying call or EUFinalize.
    std::string resultText;
    std::vector<std::uint8_t> resultBytes;

    // Record texts, per record, valid until the record is freed or filled again.
    std::map<const KeyOwnerInfo*, std::array<std::string, 3>> ownerTexts;
    std::map<const SignerInfo*, std::array<std::string, 17>> signerTexts;

    // What a call may still use after a network wait, beside what it owns itself: the key it signs
    // with (and the token module the key lives in), the signature policy and its transport, the
    // trust store with the build it belongs to, and the call's note. The lock is not held while a call waits
    // for the network (Waiting): meanwhile other calls see these as they were when the call began (and may
    // replace them: a key test reads the key anew, the settings bring a new policy); when the wait ends the
    // waiting call gets its own back, and when it ends the others' are the state again. The key and the
    // module are shared, not copied: the module goes after the key that lives in it.
    struct CallView {
        std::shared_ptr<Pkcs11Module> TokenModule;
        std::shared_ptr<LoadedKey> Key;
        SignaturePolicy Policy;
        TimeStampTransport Transport;
        std::shared_ptr<const TrustStoreBuild> Trust;
        X509StorePtr TrustStore;
        std::string Note;
    };
    // One call under way on a thread: its lock, and the others' view while it waits.
    struct Call {
        State* Owner = nullptr;
        std::unique_lock<std::mutex>* Lock = nullptr;
        std::optional<CallView> Others;
        Call* Outer = nullptr; // a call of the same thread below it (one made during a wait)
    };
    static inline thread_local Call* currentCall = nullptr;

    void SwapView(CallView& View)
    {
        std::swap(tokenModule, View.TokenModule);
        std::swap(key, View.Key);
        std::swap(policy, View.Policy);
        std::swap(transport, View.Transport);
        std::swap(trust, View.Trust);
        std::swap(trustStore, View.TrustStore);
        std::swap(note, View.Note);
    }

    // Runs Wait, a network wait of the call under way on this thread, without the lock (see
    // CallView). Outside a call it simply runs.
    template <typename Wait> auto Waiting(Wait&& Body) -> decltype(Body())
    {
        Call* const call = currentCall;
        if (call == nullptr || call->Owner != this || call->Lock == nullptr || !call->Lock->owns_lock())
            return Body();
        if (!call->Others) {
            X509StorePtr store;
            if (trustStore && X509_STORE_up_ref(trustStore.get()) == 1)
                store.reset(trustStore.get());
            call->Others.emplace(
                CallView { tokenModule, key, policy, transport, trust, std::move(store), {} });
        }
        SwapView(*call->Others);
        call->Lock->unlock();
        struct Back {
            State& Library;
            Call& Waited;
            ~Back()
            {
                Waited.Lock->lock();
                Library.SwapView(*Waited.Others);
            }
        } back { *this, *call };
        return Body();
    }

    // Runs one operation under the lock; an exception (memory running out, say) becomes a code and
    // never reaches the program. What OpenSSL said about a failure, or the note of a success, is
    // kept for this thread; OpenSSL's error queue is left empty either way.
    template <typename Operation> int Run(Operation&& Body)
    {
        std::unique_lock lock(mutex);
        Call call { this, &lock, std::nullopt, currentCall };
        currentCall = &call;
        note.clear();
        int code = InternalError;
        try {
            code = Body();
        } catch (...) {
            code = InternalError;
        }
        try {
            keptReasons.Library = number;
            std::string reasons = note;
            if (code != LibraryCode::Success) {
                const std::string openssl = TakeOpenSslErrors();
                reasons += (reasons.empty() || openssl.empty() ? "" : "; ") + openssl;
            }
            keptReasons.Text = cp1251::FromUtf8(reasons);
        } catch (...) {
            keptReasons.Text.clear();
        }
        ERR_clear_error();
        // A call that waited hands the state back as the others left it.
        if (call.Others)
            SwapView(*call.Others);
        currentCall = call.Outer;
        return code;
    }

    void DropKey()
    {
        // A token key's EVP_PKEY goes before its session ends.
        key.reset();
        signerStatus.Clear();
        signData.clear();
        if (tokenModule)
            tokenModule->Logout();
    }

    // The module the tokens come from, loaded when it is not yet; false, and tokenFailure says
    // why, when it cannot be loaded.
    bool EnsureTokenModule()
    {
        const std::string path = Pkcs11ModulePath(configuredModule);
        if (tokenModule && tokenModule->Path() == path)
            return true;
        UnloadTokenModule();
        // A module loaded ahead is taken when it is the one needed, and dropped otherwise.
        if (preload.valid()) {
            PreloadedModule loaded = preload.get();
            if (preloadPath == path) {
                tokenModule = std::move(loaded.Module);
                tokenFailure = std::move(loaded.Failure);
                return tokenModule != nullptr;
            }
        }
        tokenModule = Pkcs11Module::Load(path, tokenFailure);
        return tokenModule != nullptr;
    }

    void UnloadTokenModule()
    {
        if (key && key->Token)
            DropKey();
        tokenModule.reset();
        tokens.reset();
        tokenFailure.clear();
    }

    // Lists the tokens present anew; false when the module cannot be loaded or cannot list them.
    bool ListTokens()
    {
        tokens.reset();
        tokenFailure.clear();
        if (!EnsureTokenModule())
            return false;
        std::string failure;
        std::vector<Token> listed = tokenModule->Tokens(failure);
        if (!failure.empty()) {
            tokenFailure = failure;
            return false;
        }
        tokens = std::move(listed);
        return true;
    }

    // The drive type the program numbers Type; none for the token type and past the last type.
    const MediaType* DriveType(std::uint32_t Type) const
    {
        if (!media || Type == TokenMediaType)
            return nullptr;
        const std::size_t index = Type < TokenMediaType ? Type : Type - 1;
        return index < media->size() ? &(*media)[index] : nullptr;
    }

    // Reads the key of the token at Device with Pin (UTF-8). The same key on the same token with
    // the same PIN, while the session of its login lasts, is the key that is ready: no new login.
    int ReadKeyFromToken(std::uint32_t Device, const std::string& Pin, KeyOwnerInfo* Info)
    {
        if (!ListTokens()) {
            DropKey();
            note = tokenFailure;
            return tokenModule ? TokenFailed : TokenModuleFailed;
        }
        if (Device >= tokens->size()) {
            DropKey();
            return LibraryCode::NoKeyOnMedium;
        }
        const Token token = (*tokens)[Device];
        const std::optional<PasswordTag> tag = tagger.Tag(Pin);
        if (tag && key && key->Token && key->Tag && key->Token->Slot == token.Slot
            && key->Token->Serial == token.Serial
            && CRYPTO_memcmp(key->Tag->data(), tag->data(), tag->size()) == 0
            && tokenModule->SessionLasts(*key->Token)) {
            FillOwner(Info);
            return LibraryCode::Success;
        }
        DropKey();
        if (tag)
            for (const auto& [refused, code] : refusedPins[token.Serial])
                if (CRYPTO_memcmp(refused.data(), tag->data(), tag->size()) == 0) {
                    note = "токен уже відхилив цей PIN-код; його не надіслано вдруге";
                    return code;
                }
        LoadedKey loaded;
        TokenKeyIdentity identity;
        std::string reasons;
        const TokenResult result = tokenModule->Login(token, Pin, loaded.Material, identity, reasons);
        ++fullKeyReads;
        if (result != TokenResult::Read) {
            note = reasons;
            const int code = CodeOf(result);
            if (tag && !Pin.empty()
                && (result == TokenResult::WrongPin || result == TokenResult::PinFinalTry))
                refusedPins[token.Serial].emplace_back(*tag, code);
            return code;
        }
        refusedPins.erase(token.Serial);
        if (const int refused = RefusedKey(loaded.Material); refused != LibraryCode::Success) {
            loaded.Material = KeyMaterial {};
            tokenModule->Logout();
            return refused;
        }
        loaded.Token = identity;
        loaded.Tag = tag;
        SetOwnerTexts(loaded);
        key = std::make_shared<LoadedKey>(std::move(loaded));
        FillOwner(Info);
        return LibraryCode::Success;
    }

    // Keys whose signatures would not be sound are refused when read: RSA under 2048 bits, and
    // kinds the library does not sign with (EdDSA, DSA, ...). Success for the others.
    int RefusedKey(const KeyMaterial& Material)
    {
        switch (SigningKeyFitness(Material.Key.get())) {
        case KeyFitness::Fit:
            return LibraryCode::Success;
        case KeyFitness::WeakRsa:
            note = "RSA key of " + std::to_string(EVP_PKEY_get_bits(Material.Key.get())) + " bits";
            return WeakRsaKey;
        case KeyFitness::Unsupported:
            break;
        }
        const char* type = EVP_PKEY_get0_type_name(Material.Key.get());
        note = std::string("key type ") + (type != nullptr ? type : "unknown");
        return KeyAlgorithmUnsupported;
    }

    // Signs Data with the key that is ready, at the level of the policy, and keeps the result in
    // the cells (LibrarySigning.cpp).
    int MakeSignature(const std::uint8_t* Data, std::size_t Length, bool Detached, bool IncludeCertificates,
        char** SignatureText, std::uint8_t** ResultBytes, std::uint32_t* ResultLength);
    // The same with the signature's structure made by Sign (a signature over a digest, say): the
    // signer's revocation check, the time stamp and the long-term evidence are those of any signature.
    using SignatureMaker = std::function<bool(
        KeyMaterial& Key, std::vector<std::uint8_t>& Der, const SignatureStamper* Stamper)>;
    int MakeSignature(const SignatureMaker& Sign, char** SignatureText, std::uint8_t** ResultBytes,
        std::uint32_t* ResultLength);

    // Before signing: the status of the key's certificate, when its chain to the trust store
    // holds (the addresses of an untrusted certificate are never fetched). Success, with
    // Outcome's evidence for a long-term signature; or the code that refuses the signature
    // (LibraryRevocation.cpp).
    int CheckSignerRevocation(RevocationOutcome& Outcome);

    // Long-term signatures (LibraryLongTerm.cpp). The steps that fetch (GatherChainEvidence) are
    // apart from those that decide and write.
    // The chain of Certificate (with Untrusted as intermediates) into Evidence's certificates, and
    // the revocation evidence of each of its certificates but the trust anchor, issued after the
    // time stamp, into its values; what cannot be had goes to its Missing, Distrusted or Revoked.
    // False when the chain does not reach the trust store.
    bool GatherChainEvidence(X509* Certificate, STACK_OF(X509) * Untrusted, LongTermEvidence& Evidence);
    // What the policy makes of Evidence once both chains are in: Success (a journal line for
    // each certificate without evidence under the soft policy), or the code that refuses.
    int DecideLongTermEvidence(const LongTermEvidence& Evidence);
    // Adds the chains and the evidence to the signature Der.
    int AddLongTermEvidence(std::vector<std::uint8_t>& Der, const LongTermEvidence& Evidence);

    // The journal's runs of failures: Line (UTF-8) goes to the notice when Key's run starts with it.
    void NoteFailure(const std::string& Key, const std::string& Line);
    // Key answered: its run of failures, if any, ends.
    void NoteAnswered(const std::string& Key);
    // The online sources of Outcome: each that failed starts its run (its note after Prefix), the
    // one that decided ends its own. Silent: the runs start without a line (another line tells).
    void NoteSources(const RevocationOutcome& Outcome, const std::string& Prefix, bool Silent = false);
    void AddNotice(const std::string& Line);

    // After a signature verified: the signer's status at the signature's time, from the data the
    // signature carries or else from the sources; the code that refuses it, or Success
    // (LibraryRevocation.cpp).
    int CheckVerifiedSigner(CMS_ContentInfo* Cms, const VerifiedSignature& Signature);

    // A time stamp over a signature value from the first authority of the policy that gives a
    // good one, whose time fits SigningTime and the local clock (LibrarySigning.cpp). With
    // Evidence (level LT), the authority's chain and its revocation evidence too: an authority
    // whose chain holds a revoked certificate counts as failed.
    StampOutcome StampSignature(const std::uint8_t* Signature, std::size_t Length, std::time_t SigningTime,
        LongTermEvidence* Evidence, std::vector<std::uint8_t>& Token);

    static void SetOwnerTexts(LoadedKey& Loaded)
    {
        const CertificateDetails details = ReadCertificateDetails(Loaded.Material.Certificate.get());
        Loaded.Serial = cp1251::FromUtf8(details.Serial);
        Loaded.OwnerName = cp1251::FromUtf8(details.SubjectCN);
        Loaded.OwnerOrganization = cp1251::FromUtf8(details.SubjectOrg);
    }

    void DropVerification()
    {
        verifySignature.reset();
        verifyData.clear();
    }

    // The legacy provider opens PKCS#12 files made with older ciphers (RC2, 3DES). Loading it keeps
    // OpenSSL's default provider, which everything else comes from, in place. Without it (a system
    // that lacks the module) only such old files fail to open. Loaded before the first key file is
    // decoded rather than at start, where nothing needs it yet.
    void LoadLegacyProvider()
    {
        if (!legacyProvider)
            legacyProvider.reset(OSSL_PROVIDER_try_load(nullptr, "legacy", 1));
    }

    void ClearResults()
    {
        resultText.clear();
        resultBytes.clear();
    }

    void FillOwner(KeyOwnerInfo* Info)
    {
        if (Info == nullptr || !key)
            return;
        std::array<std::string, 3>& texts = ownerTexts[Info];
        texts = { key->Serial, key->OwnerName, key->OwnerOrganization };
        Info->Filled = 1;
        Info->Serial = texts[0].c_str();
        Info->OwnerName = texts[1].c_str();
        Info->OwnerOrganization = texts[2].c_str();
    }

    void FillSigner(SignerInfo* Info, const VerifiedSignature& Signature)
    {
        if (Info == nullptr)
            return;
        const CertificateDetails details = ReadCertificateDetails(Signature.Signer.get());
        std::array<std::string, 17>& texts = signerTexts[Info];
        const std::string* fields[] = { &details.Issuer, &details.IssuerCN, &details.Serial, &details.Subject,
            &details.SubjectCN, &details.SubjectOrg, &details.SubjectOrgUnit, &details.SubjectTitle,
            &details.SubjectState, &details.SubjectLocality, &details.SubjectFullName,
            &details.SubjectAddress, &details.SubjectPhone, &details.SubjectEMail, &details.SubjectDNS,
            &details.SubjectEDRPOUCode, &details.SubjectDRFOCode };
        for (std::size_t i = 0; i < texts.size(); ++i)
            texts[i] = cp1251::FromUtf8(*fields[i]);
        const char** targets[]
            = { &Info->Issuer, &Info->IssuerCN, &Info->Serial, &Info->Subject, &Info->SubjectCN,
                  &Info->SubjectOrg, &Info->SubjectOrgUnit, &Info->SubjectTitle, &Info->SubjectState,
                  &Info->SubjectLocality, &Info->SubjectFullName, &Info->SubjectAddress, &Info->SubjectPhone,
                  &Info->SubjectEMail, &Info->SubjectDNS, &Info->SubjectEDRPOUCode, &Info->SubjectDRFOCode };
        for (std::size_t i = 0; i < texts.size(); ++i)
            *targets[i] = texts[i].c_str();
        Info->Filled = 1;
        Info->bTime = Signature.SigningTime ? 1 : 0;
        Info->bTimeStamp = Signature.FromTimeStamp ? 1 : 0;
        Info->Time = Signature.SigningTime ? ToSignTime(*Signature.SigningTime) : SignTime {};
        if (!Signature.TimeStampNote.empty())
            note
                = std::string(TimeStampIgnored) + Signature.TimeStampNote + (note.empty() ? "" : "; " + note);
    }

    // Reads the key file at Path (UTF-8) with Password (UTF-8). The same unchanged file with the
    // same password gives back the key that is ready, without decoding the file again; any other
    // read drops that key first, so a failed read leaves no key ready.
    int ReadKeyFromPath(const std::string& Path, const std::string& Password, KeyOwnerInfo* Info)
    {
        FileIdentity identity;
        if (!StatKeyFile(Path, identity)) {
            DropKey();
            return LibraryCode::KeyFileNotFound;
        }
        const std::optional<PasswordTag> tag = tagger.Tag(Password);
        if (tag && key && !key->Token && key->Tag && key->Identity == identity
            && CRYPTO_memcmp(key->Tag->data(), tag->data(), tag->size()) == 0) {
            FillOwner(Info);
            return LibraryCode::Success;
        }
        DropKey();
        LoadLegacyProvider();
        SecretBytes file;
        LoadedKey loaded;
        KeyFileResult result = ReadKeyFileBytes(Path, file.Bytes, loaded.Identity);
        if (result == KeyFileResult::Read)
            result = DecodeKeyFile(file.Bytes, Password, loaded.Material);
        ++fullKeyReads;
        if (result != KeyFileResult::Read)
            return CodeOf(result);
        if (const int refused = RefusedKey(loaded.Material); refused != LibraryCode::Success)
            return refused;
        loaded.Tag = tag;
        SetOwnerTexts(loaded);
        key = std::make_shared<LoadedKey>(std::move(loaded));
        FillOwner(Info);
        return LibraryCode::Success;
    }

    // The program hands passwords over as 8-bit text; OpenSSL reads key file passwords as UTF-8.
    // The text is built in place, in room for its longest form (three UTF-8 bytes a character),
    // so that no growing buffer leaves a copy of the password behind unwiped.
    static void PasswordToUtf8(const char* Password, SecretBytes& Utf8)
    {
        const std::size_t length = strnlen(Password, MaxPasswordBytes);
        Utf8.Text.reserve(length * 3);
        for (std::size_t i = 0; i < length; ++i) {
            const char32_t code = cp1251::ToCodePoint(static_cast<unsigned char>(Password[i]));
            if (code < 0x80) {
                Utf8.Text += static_cast<char>(code);
            } else if (code < 0x800) {
                Utf8.Text += static_cast<char>(0xC0 | (code >> 6));
                Utf8.Text += static_cast<char>(0x80 | (code & 0x3F));
            } else {
                Utf8.Text += static_cast<char>(0xE0 | (code >> 12));
                Utf8.Text += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                Utf8.Text += static_cast<char>(0x80 | (code & 0x3F));
            }
        }
    }

    // The DER of a signature given either as Base64 text or as bytes.
    int SignatureBytes(const char* Text, const std::uint8_t* Bytes, std::uint32_t Length, CmsPtr& Cms)
    {
        if (Text != nullptr) {
            const std::size_t textLength = strnlen(Text, MaxDataSize / 3 * 4 + 4);
            if (textLength > MaxDataSize / 3 * 4)
                return DataTooLarge;
            const std::optional<std::vector<std::uint8_t>> der
                = DecodeBase64(std::string_view(Text, textLength));
            if (!der)
                return MalformedBase64;
            Cms = DecodeSignedData(der->data(), der->size());
        } else if (Bytes != nullptr && Length > 0) {
            Cms = DecodeSignedData(Bytes, Length);
        } else {
            return BadParameter;
        }
        return Cms ? LibraryCode::Success : MalformedSignature;
    }

    int EnsureTrustStore()
    {
        std::shared_ptr<const TrustStoreBuild> now = trustStores.Current();
        if (!now)
            return InternalError;
        if (now != trust) {
            // Authorities whose chains the store before held are checked again against this one.
            timeStampAuthorities.Clear();
            trust = std::move(now);
            trustStore.reset(X509_STORE_up_ref(trust->Store()) == 1 ? trust->Store() : nullptr);
        }
        return trustStore ? LibraryCode::Success : InternalError;
    }

    // Keeps Der and its Base64 text as the result cells and points the caller's cells at them.
    void SetSignatureResult(std::vector<std::uint8_t> Der, char** SignatureText, std::uint8_t** ResultBytes,
        std::uint32_t* ResultLength)
    {
        resultBytes = std::move(Der);
        resultText = EncodeBase64(resultBytes.data(), resultBytes.size());
        if (SignatureText != nullptr)
            *SignatureText = resultText.data();
        if (ResultBytes != nullptr)
            *ResultBytes = resultBytes.data();
        if (ResultLength != nullptr)
            *ResultLength = static_cast<std::uint32_t>(resultBytes.size());
    }
};
