#include "platform/http_client/ReplyDecoding.h"

#include "platform/HeaderText.h"

#include <cerrno>
#include <cstdint>
#include <iconv.h>

namespace {

constexpr std::string_view Replacement = "\xEF\xBF\xBD"; // U+FFFD in UTF-8

// iconv takes suffixes such as "//IGNORE" in a name; a name from the server gets letters, digits
// and the usual punctuation of charset names only.
bool PlausibleCharSetName(std::string_view Name)
{
    if (Name.empty() || Name.size() > 64)
        return false;
    for (const char c : Name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
            || c == '-' || c == '_' || c == '.' || c == ':' || c == '+';
        if (!allowed)
            return false;
    }
    return true;
}

class Converter {
public:
    explicit Converter(const std::string& From)
        : handle(iconv_open("UTF-8", From.c_str()))
    {
    }
    ~Converter()
    {
        if (Valid())
            iconv_close(handle);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool Valid() const { return handle != reinterpret_cast<iconv_t>(static_cast<std::intptr_t>(-1)); }

    std::string Convert(std::string_view Bytes)
    {
        std::string result;
        result.reserve(Bytes.size() * 2);
        // iconv's input pointer is not const, but the input is only read.
        char* in = const_cast<char*>(Bytes.data());
        std::size_t inLeft = Bytes.size();
        char buffer[4096];
        while (inLeft > 0) {
            char* out = buffer;
            std::size_t outLeft = sizeof buffer;
            const std::size_t done = iconv(handle, &in, &inLeft, &out, &outLeft);
            const int error = errno;
            result.append(buffer, static_cast<std::size_t>(out - buffer));
            if (done != static_cast<std::size_t>(-1) || error == E2BIG)
                continue;
            // A byte that is no character in this charset, or a sequence cut off at the end.
            result += Replacement;
            ++in;
            --inLeft;
        }
        char* out = buffer;
        std::size_t outLeft = sizeof buffer;
        iconv(handle, nullptr, nullptr, &out, &outLeft); // the closing bytes of a stateful charset
        result.append(buffer, static_cast<std::size_t>(out - buffer));
        return result;
    }

private:
    iconv_t handle;
};

} // namespace

std::string CharSetOf(std::string_view ContentType)
{
    std::size_t start = ContentType.find(';');
    while (start != std::string_view::npos) {
        const std::size_t end = ContentType.find(';', start + 1);
        const std::string_view parameter = ContentType.substr(
            start + 1, end == std::string_view::npos ? std::string_view::npos : end - start - 1);
        start = end;
        const std::size_t equals = parameter.find('=');
        if (equals == std::string_view::npos
            || !headertext::EqualNoCase(headertext::Trim(parameter.substr(0, equals), " \t"), "charset"))
            continue;
        std::string_view value = headertext::Trim(parameter.substr(equals + 1), " \t");
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        return std::string(value);
    }
    return {};
}

std::optional<std::string> DecodeToUtf8(std::string_view Bytes, const std::string& CharSet)
{
    if (CharSet.empty() || headertext::EqualNoCase(CharSet, "utf-8"))
        return ValidUtf8(Bytes);
    if (!PlausibleCharSetName(CharSet))
        return std::nullopt;
    Converter converter(CharSet);
    if (!converter.Valid())
        return std::nullopt;
    return converter.Convert(Bytes);
}

std::string ValidUtf8(std::string_view Bytes)
{
    std::string result;
    result.reserve(Bytes.size());
    std::size_t i = 0;
    while (i < Bytes.size()) {
        const auto lead = static_cast<unsigned char>(Bytes[i]);
        if (lead < 0x80) {
            result += Bytes[i++];
            continue;
        }
        // The length of the sequence and the range of its second byte, which rules out overlong
        // forms, surrogates and code points above U+10FFFF.
        std::size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        }
        std::size_t next = i + 1;
        bool valid = length != 0;
        for (std::size_t k = 1; valid && k < length; ++k) {
            if (next >= Bytes.size()) {
                valid = false;
                break;
            }
            const auto byte = static_cast<unsigned char>(Bytes[next]);
            if (byte < (k == 1 ? low : 0x80) || byte > (k == 1 ? high : 0xBF)) {
                valid = false;
                break;
            }
            ++next;
        }
        if (valid)
            result.append(Bytes.substr(i, length));
        else
            result += Replacement; // one for the lead byte and the continuation bytes that fitted it
        i = next;
    }
    return result;
}
