#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Standard Base64 (RFC 4648 alphabet, "=" padding) as the library writes and reads its texts.
namespace eusign {

// One line, no line breaks.
std::string EncodeBase64(const std::uint8_t* Bytes, std::size_t Length);

// Blanks and line breaks are skipped, so texts folded at any width decode. Padding may be left
// off. Any other character outside the alphabet, padding inside the text or a dangling sixth of
// a byte makes the text malformed: nothing is returned.
std::optional<std::vector<std::uint8_t>> DecodeBase64(std::string_view Text);

} // namespace eusign
