/*
 * Checks the ASCII case-blind comparisons and the percent decoder of headertext against tables of
 * inputs and expected results. The tests share no state, and a failed row prints its input and
 * lets the later rows run.
 */
#include "platform/HeaderText.h"

#include <gtest/gtest.h>

namespace {

TEST(HeaderTextTest, ComparesAsciiLettersWithoutCase)
{
    struct Case {
        std::string_view A;
        std::string_view B;
        bool Equal;
        bool StartsWith;
    };
    for (const Case& c : {
             Case { "Content-Type", "content-type", true, true },
             Case { "EXPECT", "expect", true, true },
             Case { "Content-Type: text/plain", "content-type:", false, true },
             Case { "Host", "Hos", false, true },
             Case { "Hos", "Host", false, false },
             Case { "", "", true, true },
             // Only A to Z fold: "[" (0x5B) is not "{" (0x7B), and bytes above 0x7F stay as they are.
             Case { "[", "{", false, false },
             Case { "\xD0\x86", "\xD1\x96", false, false },
         }) {
        EXPECT_EQ(headertext::EqualNoCase(c.A, c.B), c.Equal) << c.A << " / " << c.B;
        // The second argument is the prefix: "Host" starts with "Hos", but "Hos" does not start
        // with "Host".
        EXPECT_EQ(headertext::StartsWithNoCase(c.A, c.B), c.StartsWith) << c.A << " / " << c.B;
    }
}

TEST(HeaderTextTest, DecodesPercentEscapesAndKeepsBrokenOnes)
{
    struct Case {
        std::string_view Text;
        std::string Decoded;
    };
    // The "%00x" row passes a length of 2, since a plain literal would end at its zero byte. In
    // "%%41" the first percent sign has no two hex digits after it and stays, while "%41" still
    // becomes "A".
    for (const Case& c : {
             Case { "/SignExternal", "/SignExternal" },
             Case { "a%20b", "a b" },
             Case { "%D0%86%d1%96", "\xD0\x86\xD1\x96" },
             Case { "%00x", std::string("\0x", 2) },
             Case { "a+b", "a+b" },
             Case { "%41", "A" },
             Case { "%4", "%4" },
             Case { "%", "%" },
             Case { "%G1", "%G1" },
             Case { "%%41", "%A" },
             Case { "100%", "100%" },
         }) {
        EXPECT_EQ(headertext::PercentDecoded(c.Text), c.Decoded) << c.Text;
    }
}

} // namespace
