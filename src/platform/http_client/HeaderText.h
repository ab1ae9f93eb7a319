#pragma once

#include <string_view>

// Small helpers for the ASCII texts of HTTP status lines and headers.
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

} // namespace headertext
