#pragma once

#include <optional>
#include <string>
#include <string_view>

// The charset parameter of a Content-Type value, without quotes but otherwise as written; empty when
// there is none.
std::string CharSetOf(std::string_view ContentType);

// Body bytes in UTF-8: decoded from CharSet, or taken as UTF-8 when CharSet is empty or names UTF-8.
// Bytes that do not form a valid character become U+FFFD. Nothing when CharSet is not known.
std::optional<std::string> DecodeToUtf8(std::string_view Bytes, const std::string& CharSet);

// Bytes as UTF-8 with each invalid sequence replaced by U+FFFD.
std::string ValidUtf8(std::string_view Bytes);
