#pragma once

#include <string>
#include <string_view>

// Small helpers for the ASCII texts of HTTP: status lines, headers and addresses. Shared by the
// HTTPS client, the HTTP server and the company server simulator.
namespace headertext {

inline char Lower(char C)
{
    return (C >= 'A' && C <= 'Z') ? static_cast<char>(C - 'A' + 'a') : C;
}

inline bool StartsWithNoCase(std::string_view Text, std::string_view Prefix)
{
    if (Text.size() < Prefix.size())
        return false;
    for (std::size_t i = 0; i < Prefix.size(); ++i) {
        if (Lower(Text[i]) != Lower(Prefix[i]))
            return false;
    }
    return true;
}

inline bool EqualNoCase(std::string_view A, std::string_view B)
{
    return A.size() == B.size() && StartsWithNoCase(A, B);
}

// Text without the Blanks at either end.
inline std::string_view Trim(std::string_view Text, std::string_view Blanks = " \t\r\n")
{
    const auto first = Text.find_first_not_of(Blanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = Text.find_last_not_of(Blanks);
    return Text.substr(first, last - first + 1);
}

// The value of a hexadecimal digit; -1 for any other character.
inline int HexValue(char C)
{
    if (C >= '0' && C <= '9')
        return C - '0';
    if (C >= 'a' && C <= 'f')
        return C - 'a' + 10;
    if (C >= 'A' && C <= 'F')
        return C - 'A' + 10;
    return -1;
}

// Text with each %XX escape decoded into its byte; an escape that is not two hexadecimal digits
// stays as written, and "+" stays "+".
inline std::string PercentDecoded(std::string_view Text)
{
    std::string out;
    out.reserve(Text.size());
    for (std::size_t i = 0; i < Text.size(); ++i) {
        if (Text[i] == '%' && i + 2 < Text.size() && HexValue(Text[i + 1]) >= 0
            && HexValue(Text[i + 2]) >= 0) {
            out += static_cast<char>(HexValue(Text[i + 1]) * 16 + HexValue(Text[i + 2]));
            i += 2;
        } else {
            out += Text[i];
        }
    }
    return out;
}

} // namespace headertext
