#pragma once

#include "platform/http_server/HttpRequest.h"

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstddef>

// The parser a connection reads a request with, and what the server takes from it once the header
// is complete. Internal to the server.
namespace requesthead {

using Parser = boost::beast::http::request_parser<boost::beast::http::buffer_body>;

// A parser whose header may be at most MaxHeaderSize bytes and whose body size is left to the
// handler to judge.
void Limit(Parser& Into, std::size_t MaxHeaderSize);

// Method (upper case), target, path, query, version, fields and Content-Length of a parsed header.
void Take(const Parser& From, HttpRequest& Request);

} // namespace requesthead
