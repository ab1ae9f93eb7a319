// A PKCS#11 module for tests that passes every call on to SoftHSM2 (named by
// QUILLMARK_TEST_TOKEN_MODULE) and counts wrong user PINs as a smart card does, which SoftHSM2
// does not: one wrong PIN in a row and the token reports its count low, two and it reports the
// final try, three and the PIN is locked; a right PIN before that sets the count back to zero.
// Each slot's count is kept in the file "wrong-pins-<slot>" of the folder QUILLMARK_TEST_TOKEN_STATE,
// so that it outlives the module being loaded again, as a card's does.
#include <p11-kit/pkcs11.h>

#include <cstdlib>
#include <dlfcn.h>
#include <fstream>
#include <mutex>
#include <string>

namespace {

constexpr int TriesAllowed = 3;

std::mutex lock;
CK_FUNCTION_LIST* real = nullptr;
CK_FUNCTION_LIST ours;

std::string CountFile(CK_SLOT_ID Slot)
{
    const char* folder = std::getenv("QUILLMARK_TEST_TOKEN_STATE");
    return std::string(folder != nullptr ? folder : ".") + "/wrong-pins-" + std::to_string(Slot);
}

int WrongPins(CK_SLOT_ID Slot)
{
    std::ifstream in(CountFile(Slot));
    int count = 0;
    in >> count;
    return count;
}

void SetWrongPins(CK_SLOT_ID Slot, int Count)
{
    std::ofstream(CountFile(Slot)) << Count;
}

CK_RV GetTokenInfo(CK_SLOT_ID Slot, CK_TOKEN_INFO_PTR Info)
{
    const CK_RV code = real->C_GetTokenInfo(Slot, Info);
    if (code != CKR_OK || (Info->flags & CKF_TOKEN_INITIALIZED) == 0)
        return code;
    const int wrong = WrongPins(Slot);
    Info->flags &= ~(CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
    if (wrong >= TriesAllowed)
        Info->flags |= CKF_USER_PIN_LOCKED;
    else if (wrong == TriesAllowed - 1)
        Info->flags |= CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY;
    else if (wrong > 0)
        Info->flags |= CKF_USER_PIN_COUNT_LOW;
    return code;
}

CK_RV Login(CK_SESSION_HANDLE Session, CK_USER_TYPE User, CK_UTF8CHAR_PTR Pin, CK_ULONG Length)
{
    if (User != CKU_USER)
        return real->C_Login(Session, User, Pin, Length);
    const std::lock_guard guard(lock);
    CK_SESSION_INFO session {};
    const CK_RV known = real->C_GetSessionInfo(Session, &session);
    if (known != CKR_OK)
        return known;
    const int wrong = WrongPins(session.slotID);
    if (wrong >= TriesAllowed)
        return CKR_PIN_LOCKED;
    const CK_RV code = real->C_Login(Session, User, Pin, Length);
    if (code == CKR_PIN_INCORRECT)
        SetWrongPins(session.slotID, wrong + 1);
    else if (code == CKR_OK && wrong != 0)
        SetWrongPins(session.slotID, 0);
    return code;
}

} // namespace

extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR List)
{
    const std::lock_guard guard(lock);
    if (real == nullptr) {
        const char* path = std::getenv("QUILLMARK_TEST_TOKEN_MODULE");
        void* library = path != nullptr ? ::dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
        const auto get = library != nullptr
            ? reinterpret_cast<CK_C_GetFunctionList>(::dlsym(library, "C_GetFunctionList"))
            : nullptr;
        if (get == nullptr || get(&real) != CKR_OK)
            return CKR_GENERAL_ERROR;
        ours = *real;
        ours.C_GetTokenInfo = GetTokenInfo;
        ours.C_Login = Login;
    }
    *List = &ours;
    return CKR_OK;
}
