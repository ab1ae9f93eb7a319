#include "platform/http_server/HttpResponse.h"

// Boost 1.74 uses std::ostream in this header without including it.
#include <ostream>

#include <boost/beast/http/status.hpp>

std::string HttpResponse::ReasonOnWire() const
{
    std::string reason = ReasonPhrase;
    if (reason.empty() && StatusCode >= 100 && StatusCode <= 999) {
        const auto known = boost::beast::http::int_to_status(static_cast<unsigned>(StatusCode));
        if (known != boost::beast::http::status::unknown)
            reason = std::string(boost::beast::http::obsolete_reason(known));
    }
    // A reason phrase is one line of visible text: control characters would end it early or let a
    // handler slip header lines in.
    for (char& c : reason) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F)
            c = ' ';
    }
    return reason;
}

std::string HttpResponse::DefaultPage() const
{
    return "<HTML><BODY><B>" + std::to_string(StatusCode) + " " + ReasonOnWire() + "</B></BODY></HTML>";
}
