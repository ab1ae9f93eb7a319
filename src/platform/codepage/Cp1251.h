#pragma once

#include <string>
#include <string_view>

// The program's 8-bit code page, Windows-1251, both ways, from our own table.
namespace cp1251 {

// UTF-8 text to 8-bit text. A character the code page lacks, and every byte of invalid UTF-8,
// becomes '?'.
std::string FromUtf8(std::string_view Utf8);

// What a byte of invalid UTF-8 reads as.
constexpr char32_t ReplacementCharacter = 0xFFFD;

// UTF-8 text to 8-bit text with nothing replaced: false when the code page cannot hold the text
// whole, with the first character it lacks in Unmappable (U+FFFD for invalid UTF-8).
bool FromUtf8Exact(std::string_view Utf8, std::string& Bytes, char32_t& Unmappable);
// The same one character at a time, without the processor's vector instructions (tests compare).
bool FromUtf8ExactWithoutVectors(std::string_view Utf8, std::string& Bytes, char32_t& Unmappable);

// 8-bit text to UTF-8. Every byte has a character; 0x98, undefined in the code page, reads as U+0098.
std::string ToUtf8(std::string_view Bytes);

// The character a byte stands for.
char32_t ToCodePoint(unsigned char Byte);

} // namespace cp1251
