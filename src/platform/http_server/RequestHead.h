#pragma once

#include "platform/http_server/HttpRequest.h"

#include <cstddef>
#include <string>
#include <string_view>

// How the server takes the head of a request (request line and header fields) apart before it
// hands the request to the events. Also usable without a connection, for tests and fuzzing.
namespace requesthead {

// Fills Request.Path (decoded) and Request.Query (as sent) from a target in origin form
// (/path?query) or absolute form (http://host/path?query).
void SplitTarget(std::string_view Target, HttpRequest& Request);

// Parses Bytes, which begin with a request line and its header, into Request: method, target,
// path, query, version, header fields and Content-Length. What follows the header is not looked at.
// False with Error set when the head is malformed, incomplete, or longer than MaxHeaderSize.
bool Parse(std::string_view Bytes, std::size_t MaxHeaderSize, HttpRequest& Request, std::string& Error);

} // namespace requesthead
