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
#include "platform/eusign/TrustStore.h"

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <ctime>
#include <exception>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

using namespace eusign;

namespace {

// Passwords are read up to their first zero byte, at most this many bytes.
constexpr std::size_t MaxPasswordBytes = 65;

struct Description {
    int Code;
    const char* Utf8;
};

const Description Descriptions[] = {
    { LibraryCode::Success, "Операцію виконано успішно" },
    { LibraryCode::KeyFileNotFound, "Файл з ключем не знайдено або його неможливо відкрити" },
    { LibraryCode::NoKeyOnMedium, "Носій ключа не знайдено або на ньому немає файлу з ключем" },
    { LibraryCode::BadPassword, "Пароль не підходить до ключа або файл з ключем має неправильний формат" },
    { EuSignLibrary::NotInitialized, "Бібліотеку підпису не ініціалізовано" },
    { EuSignLibrary::InitializationFailed, "Не вдалося запустити криптографічні засоби бібліотеки підпису" },
    { EuSignLibrary::BadParameter, "Неправильний параметр виклику бібліотеки підпису" },
    { EuSignLibrary::NoKeyRead, "Особистий ключ не зчитано" },
    { EuSignLibrary::CallOrder, "Перевірку підпису не розпочато: спершу потрібен виклик EUVerifyDataBegin" },
    { EuSignLibrary::DataTooLarge, "Обсяг даних перевищує допустимий (64 МБ)" },
    { EuSignLibrary::MalformedBase64, "Текст підпису не є правильним текстом Base64" },
    { EuSignLibrary::MalformedSignature, "Дані не є підписом CMS або пошкоджені" },
    { EuSignLibrary::NoSignedContent, "Підписаний контейнер не містить даних" },
    { EuSignLibrary::SignerCertificateMissing, "У підписі немає сертифіката підписувача" },
    { EuSignLibrary::UnsupportedAlgorithm, "Алгоритм підпису не підтримується" },
    { EuSignLibrary::BadSignature, "Підпис недійсний" },
    { EuSignLibrary::DataMismatch, "Підпис не відповідає даним" },
    { EuSignLibrary::SignerNotTrusted, "Сертифікат підписувача не є довіреним" },
    { EuSignLibrary::SignerExpired, "Термін дії сертифіката підписувача закінчився або ще не розпочався" },
    { EuSignLibrary::SignerKeyUsage, "Сертифікат підписувача не призначений для електронного підпису" },
    { EuSignLibrary::KeyCertificateMissing, "У файлі з ключем немає сертифіката цього ключа" },
    { EuSignLibrary::NoSuchMediaType, "Немає типу носія з таким номером" },
    { EuSignLibrary::SigningFailed, "Не вдалося створити підпис" },
    { EuSignLibrary::VerificationFailed, "Не вдалося перевірити підпис" },
    { EuSignLibrary::InternalError, "Внутрішня помилка бібліотеки підпису" },
    { EuSignLibrary::SignerRevoked, "Сертифікат підписувача відкликано" },
    { EuSignLibrary::RevocationListInvalid,
        "Список відкликаних сертифікатів застарів або має недійсний підпис" },
    { EuSignLibrary::PinFinalTry,
        "PIN-код не підходить до токена. Залишилася остання спроба: ще один неправильний PIN-код "
        "заблокує токен" },
    { EuSignLibrary::PinLocked,
        "PIN-код токена заблоковано. Розблокуйте його PUK-кодом або зверніться до того, хто видав токен" },
    { EuSignLibrary::TokenModuleFailed, "Не вдалося завантажити модуль PKCS#11 для токенів" },
    { EuSignLibrary::TokenNoSigningKey, "На токені немає особистого ключа з сертифікатом для підпису" },
    { EuSignLibrary::TokenFailed, "Помилка токена PKCS#11" },
};

constexpr char TokenTypeName[] = "Токен PKCS#11";

constexpr char TimeStampIgnored[] = "Позначку часу підпису не враховано: ";

constexpr char UnknownDescription[] = "Невідома помилка";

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

SignTime ToSignTime(std::int64_t Seconds)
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

int CodeOf(VerifyResult Result)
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
    case VerifyResult::Failed:
        break;
    }
    return EuSignLibrary::VerificationFailed;
}

int CodeOf(TokenResult Result)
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

int CodeOf(KeyFileResult Result)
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

void CopyName(const std::string& Utf8, char* Name)
{
    const std::string text = cp1251::FromUtf8(Utf8);
    const std::size_t length = std::min<std::size_t>(text.size(), KeyMediaNameBufferSize - 1);
    std::memcpy(Name, text.data(), length);
    Name[length] = '\0';
}

// Each library object has a number of its own, so that a thread's kept reasons are never taken
// for those of another object (one made later at the same address, say).
std::atomic<std::uint64_t> nextLibraryNumber { 1 };

// What the library can tell about a thread's last call beyond its code, and which object the
// call went to. Kept per thread, as OpenSSL keeps its error queue: a call on one thread never
// replaces what another thread is about to read.
struct KeptReasons {
    std::uint64_t Library = 0;
    std::string Text; // 8-bit text
};
thread_local KeptReasons keptReasons;

} // namespace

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
    std::unique_ptr<Pkcs11Module> tokenModule;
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
    std::optional<LoadedKey> key;
    PasswordTagger tagger;
    std::uint64_t fullKeyReads = 0;

    std::optional<MediaList> media; // the media as last enumerated
    X509StorePtr trustStore; // built at the first verification after start

    std::vector<std::uint8_t> signData; // collected by EUSignDataContinue
    CmsPtr verifySignature; // set by EUVerifyDataBegin
    std::vector<std::uint8_t> verifyData; // collected by EUVerifyDataContinue

    // Result cells: valid until the next signing or verifying call or EUFinalize.
    std::string resultText;
    std::vector<std::uint8_t> resultBytes;

    // Record texts, per record, valid until the record is freed or filled again.
    std::map<const KeyOwnerInfo*, std::array<std::string, 3>> ownerTexts;
    std::map<const SignerInfo*, std::array<std::string, 17>> signerTexts;

    // Runs one operation under the lock; an exception (memory running out, say) becomes a code and
    // never reaches the program. What OpenSSL said about a failure, or the note of a success, is
    // kept for this thread; OpenSSL's error queue is left empty either way.
    template <typename Operation> int Run(Operation&& Body)
    {
        const std::lock_guard lock(mutex);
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
        return code;
    }

    void DropKey()
    {
        // A token key's EVP_PKEY goes before its session ends.
        key.reset();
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
        loaded.Token = identity;
        loaded.Tag = tag;
        SetOwnerTexts(loaded);
        key = std::move(loaded);
        FillOwner(Info);
        return LibraryCode::Success;
    }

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
            note = std::string(TimeStampIgnored) + Signature.TimeStampNote;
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
        loaded.Tag = tag;
        SetOwnerTexts(loaded);
        key = std::move(loaded);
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
        if (!trustStore)
            trustStore = BuildTrustStore(TrustedCaFolders());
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

namespace {

void ClearCells(char** SignatureText, std::uint8_t** ResultBytes, std::uint32_t* ResultLength)
{
    if (SignatureText != nullptr)
        *SignatureText = nullptr;
    if (ResultBytes != nullptr)
        *ResultBytes = nullptr;
    if (ResultLength != nullptr)
        *ResultLength = 0;
}

} // namespace

EuSignLibrary::EuSignLibrary()
    : state(std::make_unique<State>())
{
    for (const Description& description : Descriptions)
        state->descriptions[description.Code] = cp1251::FromUtf8(description.Utf8);
    state->unknownDescription = cp1251::FromUtf8(UnknownDescription);
}

EuSignLibrary::~EuSignLibrary()
{
    EUFinalize();
}

int EuSignLibrary::EUInitialize()
{
    return state->Run([&] {
        // Cheap on purpose: the program starts the library before its window shows. What a key
        // read or a verification needs (OpenSSL's legacy provider and random generator, the trust
        // store) is set up by the first call that needs it.
        state->initialized = true;
        return LibraryCode::Success;
    });
}

int EuSignLibrary::EUIsInitialized()
{
    const std::lock_guard lock(state->mutex);
    return state->initialized ? 1 : 0;
}

void EuSignLibrary::EUSetUIMode(int Mode)
{
    const std::lock_guard lock(state->mutex);
    // The library never opens windows of its own; the mode is only kept.
    state->uiMode = Mode;
}

void EuSignLibrary::EUFinalize()
{
    const std::lock_guard lock(state->mutex);
    // The record texts stay: the program may still read a record filled before.
    state->initialized = false;
    state->DropKey();
    state->DropVerification();
    state->ClearResults();
    state->media.reset();
    state->UnloadTokenModule();
    state->refusedPins.clear();
    state->trustStore.reset();
    state->tagger.Forget();
}

const char* EuSignLibrary::EUGetErrorDesc(int Code)
{
    const std::lock_guard lock(state->mutex);
    const auto found = state->descriptions.find(Code);
    return found != state->descriptions.end() ? found->second.c_str() : state->unknownDescription.c_str();
}

int EuSignLibrary::EUReadPrivateKey(KeyMediaRecord* Media, KeyOwnerInfo* Info)
{
    return state->Run([&] {
        if (!state->initialized)
            return NotInitialized;
        if (Media == nullptr)
            return BadParameter;
        SecretBytes password;
        State::PasswordToUtf8(Media->Password, password);
        if (Media->TypeIndex == TokenMediaType)
            return state->ReadKeyFromToken(Media->DeviceIndex, password.Text, Info);
        state->media = DiscoverKeyMedia();
        const MediaType* type = state->DriveType(Media->TypeIndex);
        if (type == nullptr || Media->DeviceIndex >= type->Devices.size()) {
            state->DropKey();
            return LibraryCode::NoKeyOnMedium;
        }
        const std::string path = FindKeyFile(type->Devices[Media->DeviceIndex].RootFolder);
        if (path.empty()) {
            state->DropKey();
            return LibraryCode::NoKeyOnMedium;
        }
        return state->ReadKeyFromPath(path, password.Text, Info);
    });
}

int EuSignLibrary::EUReadPrivateKeyFile(const char* FileName, const char* Password, KeyOwnerInfo* Info)
{
    return state->Run([&] {
        if (!state->initialized)
            return NotInitialized;
        if (FileName == nullptr || Password == nullptr)
            return BadParameter;
        SecretBytes password;
        State::PasswordToUtf8(Password, password);
        return state->ReadKeyFromPath(cp1251::ToUtf8(FileName), password.Text, Info);
    });
}

int EuSignLibrary::EUIsPrivateKeyReaded()
{
    const std::lock_guard lock(state->mutex);
    return state->initialized && state->key ? 1 : 0;
}

void EuSignLibrary::EUFreeCertOwnerInfo(KeyOwnerInfo* Info)
{
    if (Info == nullptr)
        return;
    const std::lock_guard lock(state->mutex);
    state->ownerTexts.erase(Info);
    *Info = KeyOwnerInfo {};
}

int EuSignLibrary::EUEnumKeyMediaTypes(std::uint32_t TypeIndex, char* Name)
{
    return state->Run([&] {
        if (!state->initialized)
            return NotInitialized;
        if (Name == nullptr)
            return BadParameter;
        // An enumeration starts at type 0: look at the drives and tokens afresh then, so that the
        // types and devices of one enumeration agree with each other.
        if (TypeIndex == 0 || !state->media) {
            state->media = DiscoverKeyMedia();
            state->tokens.reset();
        }
        if (TypeIndex == TokenMediaType) {
            CopyName(TokenTypeName, Name);
            return LibraryCode::Success;
        }
        const MediaType* type = state->DriveType(TypeIndex);
        if (type == nullptr)
            return NoSuchMediaType;
        CopyName(type->Name, Name);
        return LibraryCode::Success;
    });
}

int EuSignLibrary::EUEnumKeyMediaDevices(std::uint32_t TypeIndex, std::uint32_t DeviceIndex, char* Name)
{
    return state->Run([&] {
        if (!state->initialized)
            return NotInitialized;
        if (Name == nullptr)
            return BadParameter;
        if (!state->media)
            state->media = DiscoverKeyMedia();
        if (TypeIndex == TokenMediaType) {
            if (!state->tokens && state->tokenListDeferred && !state->tokenModule)
                return LibraryCode::NoKeyOnMedium;
            // A module that cannot be loaded leaves the type without devices, and says why.
            if (!state->tokens && !state->ListTokens()) {
                state->note = state->tokenFailure;
                return state->tokenModule ? TokenFailed : TokenModuleFailed;
            }
            if (DeviceIndex >= state->tokens->size())
                return LibraryCode::NoKeyOnMedium;
            CopyName((*state->tokens)[DeviceIndex].Name, Name);
            return LibraryCode::Success;
        }
        const MediaType* type = state->DriveType(TypeIndex);
        if (type == nullptr)
            return NoSuchMediaType;
        if (DeviceIndex >= type->Devices.size())
            return LibraryCode::NoKeyOnMedium;
        CopyName(type->Devices[DeviceIndex].Name, Name);
        return LibraryCode::Success;
    });
}

int EuSignLibrary::EUSignDataContinue(const std::uint8_t* Data, std::uint32_t DataLength)
{
    return state->Run([&] {
        if (!state->initialized)
            return NotInitialized;
        if (!state->key)
            return NoKeyRead;
        if (Data == nullptr && DataLength > 0)
            return BadParameter;
        if (state->signData.size() + DataLength > MaxDataSize) {
            state->signData.clear();
            return DataTooLarge;
        }
        state->signData.insert(state->signData.end(), Data, Data + DataLength);
        return LibraryCode::Success;
    });
}

int EuSignLibrary::EUSignDataEnd(
    char** SignatureText, std::uint8_t** ResultBytes, std::uint32_t* ResultLength)
{
    ClearCells(SignatureText, ResultBytes, ResultLength);
    return state->Run([&] {
        state->ClearResults();
        if (!state->initialized)
            return NotInitialized;
        const std::vector<std::uint8_t> data = std::move(state->signData);
        state->signData.clear();
        if (!state->key)
            return NoKeyRead;
        std::vector<std::uint8_t> der;
        if (!SignCms(state->key->Material, data.data(), data.size(), true, true, der))
            return SigningFailed;
        state->SetSignatureResult(std::move(der), SignatureText, ResultBytes, ResultLength);
        return LibraryCode::Success;
    });
}

int EuSignLibrary::EUSignDataInternal(std::int32_t AppendCert, const std::uint8_t* Data,
    std::uint32_t DataLength, char** SignatureText, std::uint8_t** ResultBytes, std::uint32_t* ResultLength)
{
    ClearCells(SignatureText, ResultBytes, ResultLength);
    return state->Run([&] {
        state->ClearResults();
        if (!state->initialized)
            return NotInitialized;
        if (!state->key)
            return NoKeyRead;
        if (Data == nullptr && DataLength > 0)
            return BadParameter;
        if (DataLength > MaxDataSize)
            return DataTooLarge;
        std::vector<std::uint8_t> der;
        if (!SignCms(state->key->Material, Data, DataLength, false, AppendCert != 0, der))
            return SigningFailed;
        state->SetSignatureResult(std::move(der), SignatureText, ResultBytes, ResultLength);
        return LibraryCode::Success;
    });
}

int EuSignLibrary::EUVerifyDataBegin(
    const char* SignatureText, const std::uint8_t* Signature, std::uint32_t SignatureLength)
{
    return state->Run([&] {
        state->DropVerification();
        state->ClearResults();
        if (!state->initialized)
            return NotInitialized;
        CmsPtr cms;
        const int code = state->SignatureBytes(SignatureText, Signature, SignatureLength, cms);
        if (code == LibraryCode::Success)
            state->verifySignature = std::move(cms);
        return code;
    });
}

int EuSignLibrary::EUVerifyDataContinue(const std::uint8_t* Data, std::uint32_t DataLength)
{
    return state->Run([&] {
        if (!state->initialized)
            return NotInitialized;
        if (!state->verifySignature)
            return CallOrder;
        if (Data == nullptr && DataLength > 0)
            return BadParameter;
        if (state->verifyData.size() + DataLength > MaxDataSize) {
            state->DropVerification();
            return DataTooLarge;
        }
        state->verifyData.insert(state->verifyData.end(), Data, Data + DataLength);
        return LibraryCode::Success;
    });
}

int EuSignLibrary::EUVerifyDataEnd(SignerInfo* Info)
{
    return state->Run([&] {
        state->ClearResults();
        if (!state->initialized)
            return NotInitialized;
        if (!state->verifySignature)
            return CallOrder;
        const CmsPtr cms = std::move(state->verifySignature);
        const std::vector<std::uint8_t> data = std::move(state->verifyData);
        state->DropVerification();
        if (const int code = state->EnsureTrustStore(); code != LibraryCode::Success)
            return code;
        VerifiedSignature signature;
        const int code = CodeOf(VerifyCms(cms.get(), &data, state->trustStore.get(), signature));
        if (code == LibraryCode::Success)
            state->FillSigner(Info, signature);
        return code;
    });
}

int EuSignLibrary::EUVerifyDataInternal(const char* SignedText, const std::uint8_t* Signed,
    std::uint32_t SignedLength, std::uint8_t** ResultBytes, std::uint32_t* ResultLength, SignerInfo* Info)
{
    ClearCells(nullptr, ResultBytes, ResultLength);
    return state->Run([&] {
        state->DropVerification();
        state->ClearResults();
        if (!state->initialized)
            return NotInitialized;
        CmsPtr cms;
        if (const int code = state->SignatureBytes(SignedText, Signed, SignedLength, cms);
            code != LibraryCode::Success)
            return code;
        if (const int code = state->EnsureTrustStore(); code != LibraryCode::Success)
            return code;
        VerifiedSignature signature;
        const int code = CodeOf(VerifyCms(cms.get(), nullptr, state->trustStore.get(), signature));
        if (code != LibraryCode::Success)
            return code;
        // The data go out with a zero byte after them, so that text data can be read as it is.
        state->resultBytes = std::move(signature.Content);
        const std::size_t length = state->resultBytes.size();
        state->resultBytes.push_back(0);
        if (ResultBytes != nullptr)
            *ResultBytes = state->resultBytes.data();
        if (ResultLength != nullptr)
            *ResultLength = static_cast<std::uint32_t>(length);
        state->FillSigner(Info, signature);
        return LibraryCode::Success;
    });
}

void EuSignLibrary::EUFreeSignInfo(SignerInfo* Info)
{
    if (Info == nullptr)
        return;
    const std::lock_guard lock(state->mutex);
    state->signerTexts.erase(Info);
    *Info = SignerInfo {};
}

std::string EuSignLibrary::EUGetErrorReasons()
{
    // Only this thread's own text is read: no lock is needed.
    return keptReasons.Library == state->number ? keptReasons.Text : std::string();
}

bool EuSignLibrary::EUSetPkcs11Module(const std::string& ModulePath)
{
    const std::lock_guard lock(state->mutex);
    const bool changed = Pkcs11ModulePath(ModulePath) != Pkcs11ModulePath(state->configuredModule);
    state->configuredModule = ModulePath;
    if (changed)
        state->UnloadTokenModule();
    return changed;
}

void EuSignLibrary::EUDeferTokenList(bool Deferred)
{
    const std::lock_guard lock(state->mutex);
    state->tokenListDeferred = Deferred;
}

bool EuSignLibrary::EUTokenModuleLoading()
{
    const std::lock_guard lock(state->mutex);
    return state->preload.valid()
        && state->preload.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void EuSignLibrary::EULoadTokenModuleAhead()
{
    const std::lock_guard lock(state->mutex);
    if (state->tokenModule || state->preload.valid())
        return;
    state->preloadPath = Pkcs11ModulePath(state->configuredModule);
    // Loading touches nothing of the state: the lock is not held meanwhile.
    state->preload = std::async(std::launch::async, [path = state->preloadPath] {
        State::PreloadedModule loaded;
        loaded.Module = Pkcs11Module::Load(path, loaded.Failure);
        ERR_clear_error();
        return loaded;
    });
}

std::uint64_t EuSignLibrary::FullKeyReads() const
{
    const std::lock_guard lock(state->mutex);
    return state->fullKeyReads;
}
