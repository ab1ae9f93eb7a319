// Both Base64 forms on any bytes: the signing commands' (decoding skips what is outside the
// alphabet; encoding folds lines) and the signature library's (strict). Whatever decodes, and
// whatever is encoded, must come back unchanged.

#include "platform/eusign/Base64.h"
#include "signing/Base64.h"

#include <QString>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(Data), Size);
    const QByteArray raw(bytes.data(), static_cast<qsizetype>(bytes.size()));

    // The callers' Base64, with and without vector instructions, as Latin-1 and as UTF-16.
    const QByteArray decoded = base64::Decode(QString::fromLatin1(raw));
    if (decoded != base64::DecodeWithoutVectors(QString::fromLatin1(raw)))
        std::abort();
    const QStringView units(reinterpret_cast<const char16_t*>(Data), static_cast<qsizetype>(Size / 2));
    if (base64::Decode(units) != base64::DecodeWithoutVectors(units))
        std::abort();
    if (base64::Decode(base64::EncodeBytes(decoded)) != decoded)
        std::abort();
    if (base64::Decode(base64::EncodeBytes(raw)) != raw)
        std::abort();

    // The library's Base64.
    if (const auto strict = eusign::DecodeBase64(bytes)) {
        const std::string again = eusign::EncodeBase64(strict->data(), strict->size());
        if (eusign::DecodeBase64(again) != strict)
            std::abort();
    }
    const std::string encoded = eusign::EncodeBase64(Data, Size);
    const auto back = eusign::DecodeBase64(encoded);
    if (!back || std::string_view(reinterpret_cast<const char*>(back->data()), back->size()) != bytes)
        std::abort();
    return 0;
}
