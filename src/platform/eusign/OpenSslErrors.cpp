/*
 * Pops the calling thread's OpenSSL errors one by one, formats the first twelve and passes the
 * joined line through SafeText, so the result can go straight into a message.
 */
#include "platform/eusign/OpenSslErrors.h"

#include "platform/eusign/SafeText.h"

#include <openssl/err.h>

#include <cstdio>
#include <string_view>

namespace eusign {

namespace {

// A hostile input can fill the queue; the text stays readable.
constexpr int MaxEntries = 12;
constexpr std::size_t MaxDetails = 200;

} // namespace

std::string TakeOpenSslErrors()
{
    std::string text;
    int entries = 0;
    for (;;) {
        const char* function = nullptr;
        const char* data = nullptr;
        int flags = 0;
        const unsigned long error = ERR_get_error_all(nullptr, nullptr, &function, &data, &flags);
        if (error == 0)
            break;
        // Entries past the limit are still popped, so that the queue ends empty: of 15 entries, 12
        // are written and "; ..." stands for the other three.
        if (++entries > MaxEntries)
            continue;
        std::string entry;
        if (const char* library = ERR_lib_error_string(error); library != nullptr)
            entry += std::string(library) + ": ";
        if (function != nullptr && *function != '\0' && std::string_view(function) != "(unknown function)")
            entry += std::string(function) + ": ";
        if (const char* reason = ERR_reason_error_string(error); reason != nullptr) {
            entry += reason;
        } else {
            // "error ", up to 16 hex digits of a 64-bit code and the terminator take 23 bytes, so
            // 32 cannot truncate.
            char code[32];
            std::snprintf(code, sizeof code, "error %08lX", error);
            entry += code;
        }
        // The data is readable text only when ERR_TXT_STRING is set.
        if (data != nullptr && (flags & ERR_TXT_STRING) != 0 && *data != '\0') {
            const std::string details(data);
            entry += " (" + details.substr(0, MaxDetails) + ")";
        }
        if (!text.empty())
            text += "; ";
        text += entry;
    }
    if (entries > MaxEntries)
        text += "; ...";
    return SafeText(text);
}

} // namespace eusign
