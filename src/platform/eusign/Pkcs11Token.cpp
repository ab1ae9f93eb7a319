#include "platform/eusign/Pkcs11Token.h"

#include "platform/eusign/CmsSignature.h"
#include "platform/eusign/OpenSslErrors.h"
#include "platform/eusign/SafeText.h"

#include <libp11.h>
#include <p11-kit/pkcs11.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <map>
#include <optional>

namespace eusign {

namespace {

// More slots than any machine has: a module that claims more is not believed.
constexpr CK_ULONG MaxSlots = 1024;

struct CkrName {
    CK_RV Code;
    const char* Name;
};

const CkrName CkrNames[] = {
    { CKR_GENERAL_ERROR, "CKR_GENERAL_ERROR" },
    { CKR_FUNCTION_FAILED, "CKR_FUNCTION_FAILED" },
    { CKR_DEVICE_ERROR, "CKR_DEVICE_ERROR" },
    { CKR_DEVICE_MEMORY, "CKR_DEVICE_MEMORY" },
    { CKR_DEVICE_REMOVED, "CKR_DEVICE_REMOVED" },
    { CKR_PIN_INCORRECT, "CKR_PIN_INCORRECT" },
    { CKR_PIN_INVALID, "CKR_PIN_INVALID" },
    { CKR_PIN_LEN_RANGE, "CKR_PIN_LEN_RANGE" },
    { CKR_PIN_EXPIRED, "CKR_PIN_EXPIRED" },
    { CKR_PIN_LOCKED, "CKR_PIN_LOCKED" },
    { CKR_SESSION_CLOSED, "CKR_SESSION_CLOSED" },
    { CKR_SESSION_HANDLE_INVALID, "CKR_SESSION_HANDLE_INVALID" },
    { CKR_SLOT_ID_INVALID, "CKR_SLOT_ID_INVALID" },
    { CKR_TOKEN_NOT_PRESENT, "CKR_TOKEN_NOT_PRESENT" },
    { CKR_TOKEN_NOT_RECOGNIZED, "CKR_TOKEN_NOT_RECOGNIZED" },
    { CKR_USER_PIN_NOT_INITIALIZED, "CKR_USER_PIN_NOT_INITIALIZED" },
    { CKR_USER_ANOTHER_ALREADY_LOGGED_IN, "CKR_USER_ANOTHER_ALREADY_LOGGED_IN" },
    { CKR_CRYPTOKI_NOT_INITIALIZED, "CKR_CRYPTOKI_NOT_INITIALIZED" },
};

// "C_Login: CKR_PIN_INCORRECT" for a journal's reasons.
std::string CallFailure(const char* Call, CK_RV Code)
{
    for (const CkrName& known : CkrNames)
        if (known.Code == Code)
            return std::string(Call) + ": " + known.Name;
    char text[32];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(Code));
    return std::string(Call) + ": CKR " + text;
}

// The token is not there (any more): taken out, or the slot is gone.
bool TokenGone(CK_RV Code)
{
    return Code == CKR_TOKEN_NOT_PRESENT || Code == CKR_DEVICE_REMOVED || Code == CKR_SLOT_ID_INVALID
        || Code == CKR_TOKEN_NOT_RECOGNIZED || Code == CKR_SESSION_HANDLE_INVALID
        || Code == CKR_SESSION_CLOSED;
}

// Modules that use OpenSSL themselves (SoftHSM2 does) leave their own errors in this thread's
// queue, which say nothing to our caller: each call into the module ends with the queue empty,
// after its own reasons are taken.
struct ClearsOpenSslErrors {
    ClearsOpenSslErrors() = default;
    ClearsOpenSslErrors(const ClearsOpenSslErrors&) = delete;
    ClearsOpenSslErrors& operator=(const ClearsOpenSslErrors&) = delete;
    ~ClearsOpenSslErrors() { ERR_clear_error(); }
};

bool UserLoggedIn(CK_STATE State)
{
    return State == CKS_RO_USER_FUNCTIONS || State == CKS_RW_USER_FUNCTIONS;
}

// A fixed-size PKCS#11 text field (blank-padded, not terminated) as text.
std::string PaddedText(const CK_UTF8CHAR* Field, std::size_t Size)
{
    std::size_t length = Size;
    while (length > 0 && (Field[length - 1] == ' ' || Field[length - 1] == '\0'))
        --length;
    return SafeText(std::string(reinterpret_cast<const char*>(Field), length));
}

// Nothing when the token listed as Which is still in its slot with its PIN not locked; else what
// Login gives, with Reasons set.
std::optional<TokenResult> CheckListedToken(
    CK_FUNCTION_LIST* Functions, const Token& Which, std::string& Reasons)
{
    CK_TOKEN_INFO info {};
    const CK_RV code = Functions->C_GetTokenInfo(Which.Slot, &info);
    if (code != CKR_OK) {
        Reasons = CallFailure("C_GetTokenInfo", code);
        return TokenGone(code) ? TokenResult::NoSuchToken : TokenResult::Failed;
    }
    // Another token in the same slot is not the one listed.
    if (PaddedText(info.serialNumber, sizeof info.serialNumber) != Which.Serial) {
        Reasons = "у гнізді інший токен";
        return TokenResult::NoSuchToken;
    }
    if ((info.flags & CKF_USER_PIN_LOCKED) != 0) {
        Reasons = "токен повідомляє, що PIN-код заблоковано";
        return TokenResult::PinLocked;
    }
    return std::nullopt;
}

// Logs the user in on Session with Pin, ending any login that still lasts first; C_Login's code.
CK_RV LogInUser(CK_FUNCTION_LIST* Functions, CK_SESSION_HANDLE Session, const std::string& Pin)
{
    const auto logIn = [&] {
        return Functions->C_Login(Session, CKU_USER,
            reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(Pin.data())),
            static_cast<CK_ULONG>(Pin.size()));
    };
    // A login that still lasts (of this program, on another session) would let any PIN pass.
    CK_SESSION_INFO session {};
    if (Functions->C_GetSessionInfo(Session, &session) == CKR_OK && UserLoggedIn(session.state))
        Functions->C_Logout(Session);
    CK_RV code = logIn();
    if (code == CKR_USER_ALREADY_LOGGED_IN) {
        Functions->C_Logout(Session);
        code = logIn();
    }
    return code;
}

// What a failed C_Login (Code) means for the user.
TokenResult LoginFailure(CK_FUNCTION_LIST* Functions, CK_SLOT_ID Slot, CK_RV Code)
{
    if (Code == CKR_PIN_INCORRECT || Code == CKR_PIN_INVALID || Code == CKR_PIN_LEN_RANGE) {
        // What the wrong PIN left: the token counts the tries.
        CK_TOKEN_INFO after {};
        const bool known = Functions->C_GetTokenInfo(Slot, &after) == CKR_OK;
        if (known && (after.flags & CKF_USER_PIN_LOCKED) != 0)
            return TokenResult::PinLocked;
        if (known && (after.flags & CKF_USER_PIN_FINAL_TRY) != 0)
            return TokenResult::PinFinalTry;
        return TokenResult::WrongPin;
    }
    if (Code == CKR_PIN_LOCKED)
        return TokenResult::PinLocked;
    return TokenGone(Code) ? TokenResult::NoSuchToken : TokenResult::Failed;
}

// The token's CA certificates other than Own, copied onto Chain: they go with the signature, as a
// key file's do.
void AddCaCertificates(PKCS11_TOKEN* Source, const X509* Own, STACK_OF(X509) * Chain)
{
    PKCS11_CERT* certificates = nullptr;
    unsigned int certificateCount = 0;
    if (PKCS11_enumerate_certs(Source, &certificates, &certificateCount) != 0)
        return;
    for (unsigned int c = 0; c < certificateCount; ++c) {
        X509* other = certificates[c].x509;
        if (other == nullptr || X509_cmp(other, Own) == 0 || X509_check_ca(other) == 0)
            continue;
        X509Ptr copy(X509_dup(other));
        if (copy && sk_X509_push(Chain, copy.get()) > 0)
            copy.release();
    }
}

// Key, its certificate and the token's CA certificates into Material, when that certificate may
// sign; false, and Material untouched, when it may not or a copy fails.
bool TakeKey(PKCS11_TOKEN* Source, PKCS11_KEY& Key, KeyMaterial& Material)
{
    PKCS11_CERT* certificate = PKCS11_find_certificate(&Key);
    if (certificate == nullptr || certificate->x509 == nullptr || !CertificateMaySign(certificate->x509))
        return false;
    EvpPkeyPtr key(PKCS11_get_private_key(&Key));
    X509Ptr own(X509_dup(certificate->x509));
    X509StackPtr chain(sk_X509_new_null());
    if (!key || !own || !chain)
        return false;
    AddCaCertificates(Source, own.get(), chain.get());
    Material.Key = std::move(key);
    Material.Certificate = std::move(own);
    Material.Chain = std::move(chain);
    return true;
}

} // namespace

std::string Pkcs11ModulePath(const std::string& Configured)
{
    if (!Configured.empty())
        return Configured;
    const char* variable = std::getenv(Pkcs11ModuleVariable);
    if (variable != nullptr && *variable != '\0')
        return variable;
    return QUILLMARK_P11KIT_PROXY;
}

void NameTokens(std::vector<Token>& Tokens)
{
    std::map<std::string, int> labels;
    for (const Token& token : Tokens)
        ++labels[token.Label];
    for (Token& token : Tokens) {
        if (token.Label.empty())
            token.Name = token.Serial;
        else if (labels[token.Label] > 1)
            token.Name = token.Label + " (" + token.Serial + ")";
        else
            token.Name = token.Label;
    }
}

struct Pkcs11Module::Handles {
    PKCS11_CTX* context = nullptr;
    bool loaded = false;
    // The module's own function list: the same one libp11 calls, or, for a module that hands
    // each caller an instance of its own (p11-kit's proxy), an instance that we started.
    void* library = nullptr;
    CK_FUNCTION_LIST* functions = nullptr;
    bool ownInstance = false;
    // libp11's view of the slots, taken at a login, and our session that holds the login.
    PKCS11_SLOT* slots = nullptr;
    unsigned int slotCount = 0;
    CK_SESSION_HANDLE session = CK_INVALID_HANDLE;

    void ReleaseSlots()
    {
        if (slots != nullptr)
            PKCS11_release_all_slots(context, slots, slotCount);
        slots = nullptr;
        slotCount = 0;
    }

    // After the login: the first key of Which whose certificate may sign, through libp11 on a
    // fresh view of the slots (kept in slots until ReleaseSlots).
    TokenResult ReadSigningKey(
        const Token& Which, KeyMaterial& Key, TokenKeyIdentity& Identity, std::string& Reasons);
};

Pkcs11Module::Pkcs11Module(std::string Path)
    : path(std::move(Path))
    , handles(std::make_unique<Handles>())
{
}

Pkcs11Module::~Pkcs11Module()
{
    Logout();
    if (handles->ownInstance)
        handles->functions->C_Finalize(nullptr);
    if (handles->loaded)
        PKCS11_CTX_unload(handles->context);
    if (handles->library != nullptr)
        ::dlclose(handles->library);
    if (handles->context != nullptr)
        PKCS11_CTX_free(handles->context);
}

std::unique_ptr<Pkcs11Module> Pkcs11Module::Load(const std::string& Path, std::string& Failure)
{
    std::unique_ptr<Pkcs11Module> module(new Pkcs11Module(Path));
    Handles& h = *module->handles;
    const auto fail = [&](const std::string& Why) {
        const std::string reasons = TakeOpenSslErrors();
        Failure = "модуль " + SafeText(Path) + ": " + Why + (reasons.empty() ? "" : " (" + reasons + ")");
        return nullptr;
    };
    h.context = PKCS11_CTX_new();
    if (h.context == nullptr)
        return fail("libp11 не створив контекст");
    if (PKCS11_CTX_load(h.context, Path.c_str()) != 0)
        return fail("не завантажується");
    h.loaded = true;
    // The module is loaded already: this only finds it.
    h.library = ::dlopen(Path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    const auto getFunctionList = h.library != nullptr
        ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(h.library, "C_GetFunctionList"))
        : nullptr;
    if (getFunctionList == nullptr || getFunctionList(&h.functions) != CKR_OK || h.functions == nullptr)
        return fail("немає списку функцій PKCS#11");
    CK_C_INITIALIZE_ARGS arguments {};
    arguments.flags = CKF_OS_LOCKING_OK;
    const CK_RV started = h.functions->C_Initialize(&arguments);
    if (started == CKR_OK)
        h.ownInstance = true;
    else if (started != CKR_CRYPTOKI_ALREADY_INITIALIZED)
        return fail(CallFailure("C_Initialize", started));
    ERR_clear_error();
    return module;
}

std::vector<Token> Pkcs11Module::Tokens(std::string& Failure)
{
    const ClearsOpenSslErrors clears;
    CK_FUNCTION_LIST* f = handles->functions;
    std::vector<CK_SLOT_ID> slots;
    CK_RV code = CKR_OK;
    // The count may grow between the two calls when a reader is plugged in: ask again then.
    for (int attempt = 0; attempt < 3; ++attempt) {
        CK_ULONG count = 0;
        code = f->C_GetSlotList(CK_TRUE, nullptr, &count);
        if (code != CKR_OK || count > MaxSlots)
            break;
        slots.resize(count);
        code = f->C_GetSlotList(CK_TRUE, slots.data(), &count);
        if (code == CKR_OK) {
            slots.resize(std::min<CK_ULONG>(count, slots.size()));
            break;
        }
        if (code != CKR_BUFFER_TOO_SMALL)
            break;
    }
    std::vector<Token> tokens;
    if (code != CKR_OK) {
        Failure = CallFailure("C_GetSlotList", code);
        return tokens;
    }
    for (const CK_SLOT_ID slot : slots) {
        CK_TOKEN_INFO info {};
        // A token taken out since the slot list was made, or not yet ready, is not listed.
        if (f->C_GetTokenInfo(slot, &info) != CKR_OK || (info.flags & CKF_TOKEN_INITIALIZED) == 0)
            continue;
        Token token;
        token.Slot = slot;
        token.Label = PaddedText(info.label, sizeof info.label);
        token.Serial = PaddedText(info.serialNumber, sizeof info.serialNumber);
        tokens.push_back(std::move(token));
    }
    NameTokens(tokens);
    return tokens;
}

TokenResult Pkcs11Module::Login(const Token& Which, const std::string& Pin, KeyMaterial& Key,
    TokenKeyIdentity& Identity, std::string& Reasons)
{
    Logout();
    Handles& h = *handles;
    CK_FUNCTION_LIST* f = h.functions;
    if (Pin.empty()) {
        Reasons = "порожній PIN-код не надіслано на токен";
        return TokenResult::WrongPin;
    }
    if (const std::optional<TokenResult> absent = CheckListedToken(f, Which, Reasons))
        return *absent;

    const CK_RV opened = f->C_OpenSession(Which.Slot, CKF_SERIAL_SESSION, nullptr, nullptr, &h.session);
    if (opened != CKR_OK) {
        h.session = CK_INVALID_HANDLE;
        Reasons = CallFailure("C_OpenSession", opened);
        return TokenGone(opened) ? TokenResult::NoSuchToken : TokenResult::Failed;
    }
    if (const CK_RV code = LogInUser(f, h.session, Pin); code != CKR_OK) {
        Reasons = CallFailure("C_Login", code);
        const TokenResult result = LoginFailure(f, Which.Slot, code);
        Logout();
        return result;
    }
    const TokenResult read = h.ReadSigningKey(Which, Key, Identity, Reasons);
    if (read != TokenResult::Read)
        Logout();
    return read;
}

TokenResult Pkcs11Module::Handles::ReadSigningKey(
    const Token& Which, KeyMaterial& Key, TokenKeyIdentity& Identity, std::string& Reasons)
{
    if (PKCS11_enumerate_slots(context, &slots, &slotCount) != 0) {
        slots = nullptr;
        slotCount = 0;
        Reasons = "libp11: " + TakeOpenSslErrors();
        return TokenResult::Failed;
    }
    PKCS11_SLOT* slot = nullptr;
    for (unsigned int i = 0; i < slotCount; ++i)
        if (PKCS11_get_slotid_from_slot(&slots[i]) == Which.Slot && slots[i].token != nullptr)
            slot = &slots[i];
    PKCS11_KEY* keys = nullptr;
    unsigned int keyCount = 0;
    if (slot == nullptr || PKCS11_enumerate_keys(slot->token, &keys, &keyCount) != 0) {
        Reasons = slot == nullptr ? "токен зник після входу" : "libp11: " + TakeOpenSslErrors();
        return slot == nullptr ? TokenResult::NoSuchToken : TokenResult::Failed;
    }
    for (unsigned int i = 0; i < keyCount; ++i) {
        if (!TakeKey(slot->token, keys[i], Key))
            continue;
        Identity.Slot = Which.Slot;
        Identity.Serial = Which.Serial;
        Identity.KeyId.assign(keys[i].id, keys[i].id + keys[i].id_len);
        return TokenResult::Read;
    }
    Reasons = keyCount == 0 ? "на токені немає особистих ключів"
                            : "жоден сертифікат особистих ключів токена не призначений для підпису";
    return TokenResult::NoSigningKey;
}

bool Pkcs11Module::SessionLasts(const TokenKeyIdentity& Identity)
{
    const ClearsOpenSslErrors clears;
    Handles& h = *handles;
    CK_FUNCTION_LIST* f = h.functions;
    if (h.session == CK_INVALID_HANDLE)
        return false;
    CK_TOKEN_INFO info {};
    CK_SESSION_INFO session {};
    if (f->C_GetTokenInfo(Identity.Slot, &info) != CKR_OK
        || PaddedText(info.serialNumber, sizeof info.serialNumber) != Identity.Serial
        || f->C_GetSessionInfo(h.session, &session) != CKR_OK || session.slotID != Identity.Slot
        || !UserLoggedIn(session.state))
        return false;
    CK_OBJECT_CLASS privateKey = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE search[] = {
        { CKA_CLASS, &privateKey, sizeof privateKey },
        { CKA_ID, const_cast<std::uint8_t*>(Identity.KeyId.data()), Identity.KeyId.size() },
    };
    if (f->C_FindObjectsInit(h.session, search, 2) != CKR_OK)
        return false;
    CK_OBJECT_HANDLE found = CK_INVALID_HANDLE;
    CK_ULONG count = 0;
    const CK_RV code = f->C_FindObjects(h.session, &found, 1, &count);
    f->C_FindObjectsFinal(h.session);
    return code == CKR_OK && count == 1;
}

void Pkcs11Module::Logout()
{
    Handles& h = *handles;
    if (h.session != CK_INVALID_HANDLE) {
        h.functions->C_Logout(h.session);
        h.functions->C_CloseSession(h.session);
        h.session = CK_INVALID_HANDLE;
    }
    h.ReleaseSlots();
}

} // namespace eusign
