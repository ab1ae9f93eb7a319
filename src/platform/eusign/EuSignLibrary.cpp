#include "platform/eusign/LibraryState.h"

namespace {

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
    { EuSignLibrary::ContentTypeMismatch,
        "Атрибут типу вмісту в підписі не відповідає типу підписаних даних" },
    { EuSignLibrary::WeakDigest,
        "Підпис зроблено із застарілим алгоритмом гешування (MD5 або SHA-1), який не вважається надійним" },
    { EuSignLibrary::WeakRsaKey, "Ключ RSA коротший за 2048 біт і не вважається надійним для підпису" },
    { EuSignLibrary::CounterSignatureInvalid, "Контрпідпис (підпис на підписі) недійсний" },
    { EuSignLibrary::KeyAlgorithmUnsupported, "Алгоритм цього ключа не підтримується для створення підпису" },
    { EuSignLibrary::TimeStampUnavailable,
        "Жоден сервер позначок часу не надав перевіреної позначки часу, тому підпис не створено" },
};

constexpr char UnknownDescription[] = "Невідома помилка";

} // namespace

EuSignLibrary::EuSignLibrary()
    : state(std::make_unique<State>())
{
    for (const Description& description : Descriptions)
        state->descriptions[description.Code] = cp1251::FromUtf8(description.Utf8);
    for (const int code : { RevocationIndeterminate, RevocationDataMissing })
        state->descriptions[code] = cp1251::FromUtf8(RevocationCodeDescription(code));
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
    // The trust store stays: it is built from the trust folders alone, which are watched, and a
    // password tried in vain must not make the next signature build it again. The authorities
    // whose chains were checked are forgotten.
    state->timeStampAuthorities.Clear();
    state->tagger.Forget();
    state->revocation.ClearCache();
}

const char* EuSignLibrary::EUGetErrorDesc(int Code)
{
    const std::lock_guard lock(state->mutex);
    const auto found = state->descriptions.find(Code);
    return found != state->descriptions.end() ? found->second.c_str() : state->unknownDescription.c_str();
}

std::string EuSignLibrary::EUGetErrorReasons()
{
    // Only this thread's own text is read: no lock is needed.
    return keptReasons.Library == state->number ? keptReasons.Text : std::string();
}

std::uint64_t EuSignLibrary::FullKeyReads() const
{
    const std::lock_guard lock(state->mutex);
    return state->fullKeyReads;
}

std::uint64_t EuSignLibrary::TrustStoreBuilds() const
{
    return state->trustStores.Builds();
}

namespace {

// The program's revocation transport, each fetch made without the library's lock.
template <typename Library> class WaitingRevocationTransport final : public RevocationTransport {
public:
    WaitingRevocationTransport(Library& Owner, std::shared_ptr<RevocationTransport> Inner)
        : owner(Owner)
        , inner(std::move(Inner))
    {
    }
    RevocationFetchReply Fetch(const RevocationFetch& Request) override
    {
        const std::shared_ptr<RevocationTransport> through = inner;
        return owner.Waiting([&] { return through->Fetch(Request); });
    }

private:
    Library& owner;
    std::shared_ptr<RevocationTransport> inner;
};

} // namespace

void EuSignLibrary::EUSetSignaturePolicy(const SignaturePolicy& Policy, TimeStampTransport Transport)
{
    const std::lock_guard lock(state->mutex);
    state->policy = Policy;
    state->transport = nullptr;
    // Each query is sent without the library's lock. The call's own copies are used: the function
    // object itself is set aside, with the rest of the call's view, while the call waits.
    if (Transport)
        state->transport = [owner = state.get(), inner = std::move(Transport)](const std::string& Url,
                               const std::vector<std::uint8_t>& Query, std::chrono::milliseconds Timeout,
                               std::vector<std::uint8_t>& Reply, std::string& Failure) {
            const TimeStampTransport through = inner;
            State* const library = owner;
            return library->Waiting([&] { return through(Url, Query, Timeout, Reply, Failure); });
        };
    state->stampFailureRun = false;
    state->failingSources.clear();
}

void EuSignLibrary::EUSetRevocationTransport(std::shared_ptr<eusign::RevocationTransport> Transport)
{
    state->revocationTransport.Set(Transport
            ? std::make_shared<WaitingRevocationTransport<State>>(*state, std::move(Transport))
            : nullptr);
}

std::string EuSignLibrary::EUTakeSigningNotice()
{
    const std::lock_guard lock(state->mutex);
    std::string notice = cp1251::FromUtf8(state->signingNotice);
    state->signingNotice.clear();
    return notice;
}
