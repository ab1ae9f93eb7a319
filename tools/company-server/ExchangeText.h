#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Text handling for the exchange: request addresses, the client's Base64 and Basic credentials.
namespace companyserver {

struct ParsedTarget {
    std::string Path;
    std::map<std::string, std::string> Query;
};

// Splits "/path?a=1&b=2" at the '?' and the query at '&' and the first '='. Empty pieces are
// skipped; a name without '=' gets an empty value; the last of repeated names wins.
ParsedTarget ParseTarget(std::string_view Target);

// Base64 as the client's counterpart on the server reads it: every character outside the
// alphabet (line breaks, padding, anything else) is skipped, and bits left over at the end dropped.
std::vector<std::uint8_t> DecodeBase64Lenient(std::string_view Text);

// Whether Text is Base64 with CR LF after every 76 characters: every line but the last exactly 76
// characters, the last one 1 to 76, a closing CR LF or none, padding only at the very end.
bool IsFolded76(std::string_view Text);

// The "user:password" of an "Authorization: Basic ..." value; nothing for another scheme.
std::optional<std::string> BasicCredentials(std::string_view AuthorizationValue);

} // namespace companyserver
