// Any bytes as a signature to check, as "UnSignInternal" and "UnSignExternal" hand it to our
// signature library: once as a signed container, once as a detached signature over the data the
// seed signatures sign. A signature that verifies must name its signer in the signer text of the
// signing commands, twenty lines that no value can add to; one that fails leaves the text empty.
// The library trusts the fuzzing CA only (fuzz/trusted-ca/, beside the system's store), so the
// seeds reach the verified paths and their time stamps.

#include "FuzzPki.h"
#include "platform/codepage/Cp1251.h"
#include "platform/eusign/EuSignLibrary.h"
#include "signing/SignerInfoText.h"

#include <QString>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

EuSignLibrary* library = nullptr;
std::string signedData;

// The signer text of a call's outcome; aborts when the two do not agree.
void CheckSignerText(int Code, SignerInfo& Info)
{
    const QString text = FormatSignerInfo(*library, Info);
    // To see what a replayed input gives: QUILLMARK_FUZZ_SHOW=1 build-asan/fuzz/signature_fuzzer FILE
    if (std::getenv("QUILLMARK_FUZZ_SHOW") != nullptr)
        std::fprintf(stderr, "code %d\n%s\n", Code, text.toUtf8().constData());
    if (Code != 0) {
        if (!text.isEmpty())
            std::abort(); // a failed check names no signer
        return;
    }
    if (text.count(QStringLiteral("\r\n")) != 19 || text.count(QLatin1Char('\n')) != 19)
        std::abort(); // every field on a line of its own
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzzpki::TrustTheFuzzingCa("signature-fuzzer");
    library = new EuSignLibrary;
    if (library->EUInitialize() != 0)
        std::abort();
    signedData = cp1251::FromUtf8(fuzzpki::SignedData);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    const auto length = static_cast<std::uint32_t>(Size);

    SignerInfo container;
    std::uint8_t* content = nullptr;
    std::uint32_t contentLength = 0;
    const int code
        = library->EUVerifyDataInternal(nullptr, Data, length, &content, &contentLength, &container);
    if (code == 0 && contentLength > 0 && content == nullptr)
        std::abort();
    CheckSignerText(code, container);

    SignerInfo detached;
    int detachedCode = library->EUVerifyDataBegin(nullptr, Data, length);
    if (detachedCode == 0) {
        detachedCode = library->EUVerifyDataContinue(reinterpret_cast<const std::uint8_t*>(signedData.data()),
            static_cast<std::uint32_t>(signedData.size()));
        if (detachedCode == 0)
            detachedCode = library->EUVerifyDataEnd(&detached);
    }
    CheckSignerText(detachedCode, detached);
    return 0;
}
