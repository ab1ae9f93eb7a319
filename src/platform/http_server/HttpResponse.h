#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// The reply a handler fills. The server always adds "Connection: close" and a Content-Length equal
// to what it sends, and closes the connection after the reply.
//
// A reply with no content (Content empty and ContentLength unset) gets the default page: the body
// "<HTML><BODY><B>" + code + " " + reason + "</B></BODY></HTML>" with the Content-Type
// "text/html; charset=utf-8" in place of the handler's; the other headers, a Content-Encoding
// included, stay. A HEAD request gets the headers of the reply only.
struct HttpResponse {
    int StatusCode = 200;
    // Sent exactly as set (CR, LF and other control characters become blanks). Empty: the usual
    // phrase of the code ("OK" for 200).
    std::string ReasonPhrase;
    // The Content-Type value as sent, parameters included ("text/plain; charset=UTF-8"); empty:
    // no such header.
    std::string ContentType;
    // The Content-Encoding value; empty: no such header.
    std::string ContentEncoding;
    // Further header fields in order. Connection, Content-Length and Transfer-Encoding are the
    // server's and are left out; a field whose name is not a token or whose value holds CR, LF or
    // another control character other than a tab is left out too.
    std::vector<std::pair<std::string, std::string>> Headers;
    // The body.
    std::string Content;
    // Set (to any value) to send an empty Content with "Content-Length: 0" instead of the default
    // page. The length sent is always the size of Content.
    std::optional<std::size_t> ContentLength;

    // Whether the default page goes out in place of the content.
    bool UsesDefaultPage() const { return Content.empty() && !ContentLength.has_value(); }
    // The reason phrase that goes out on the status line.
    std::string ReasonOnWire() const;
    // The body of the default page for this reply's code and reason.
    std::string DefaultPage() const;
};
