/*
 * Turns the bytes of a request header into the fields of an HttpRequest. Parse sets the limits
 * through Limit, feeds Beast's parser until the header is done and then calls Take, which copies
 * the method, target, headers and body length out and has SplitTarget divide the target. Request
 * is written only after the header parsed whole, so a failed Parse leaves it as it was.
 */
#include "platform/http_server/RequestHead.h"

#include "platform/HeaderText.h"
#include "platform/http_server/BeastRequestHead.h"

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace http = boost::beast::http;

namespace requesthead {

namespace {

std::string UpperAscii(std::string_view Text)
{
    std::string upper(Text);
    for (char& c : upper) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return upper;
}

} // namespace

void SplitTarget(std::string_view Target, HttpRequest& Request)
{
    std::string_view rest = Target;
    bool absolute = false;
    Request.TargetHost.clear();
    // Absolute form: http://host:port/path?query.
    if (const auto scheme = rest.find("://");
        !rest.empty() && rest.front() != '/' && scheme != std::string_view::npos) {
        rest.remove_prefix(scheme + 3);
        const auto pathStart = rest.find_first_of("/?");
        Request.TargetHost = std::string(rest.substr(0, pathStart));
        rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
        absolute = true;
    }
    // The split comes before decoding, so a "%3F" in the path does not start a query. Query stays
    // encoded as sent.
    const auto question = rest.find('?');
    const std::string_view path = rest.substr(0, question);
    Request.Path = (absolute && path.empty()) ? std::string("/") : headertext::PercentDecoded(path);
    Request.Query
        = question == std::string_view::npos ? std::string() : std::string(rest.substr(question + 1));
}

void Limit(Parser& Into, std::size_t MaxHeaderSize)
{
    // Clamped first, since the bare cast would wrap: 4294967296 would become a limit of 0.
    Into.header_limit(static_cast<std::uint32_t>(
        std::min<std::size_t>(MaxHeaderSize, std::numeric_limits<std::uint32_t>::max())));
    // The body's size is the handler's to judge: a Content-Length of any size must reach it (an
    // empty limit would do, but Beast 1.74 takes it for a limit of nothing).
    Into.body_limit(std::numeric_limits<std::uint64_t>::max());
}

void Take(const Parser& From, HttpRequest& Request)
{
    const auto& message = From.get();
    const auto method = message.method_string();
    Request.MethodAsSent = std::string(method.data(), method.size());
    Request.Method = UpperAscii(Request.MethodAsSent);
    Request.Target = std::string(message.target());
    SplitTarget(Request.Target, Request);
    Request.Version = static_cast<int>(message.version());
    Request.Headers.clear();
    for (const auto& field : message)
        Request.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    // -1 stands for no Content-Length. A length beyond the signed range is capped at its maximum,
    // so it cannot turn negative and pass for a missing one.
    Request.ContentLength = -1;
    Request.Chunked = From.chunked();
    if (const auto length = From.content_length())
        Request.ContentLength = static_cast<std::int64_t>(std::min<std::uint64_t>(
            *length, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
}

bool Parse(std::string_view Bytes, std::size_t MaxHeaderSize, HttpRequest& Request, std::string& Error)
{
    Parser parser;
    Limit(parser, MaxHeaderSize);
    parser.eager(false);
    boost::system::error_code ec;
    std::size_t used = 0;
    while (!parser.is_header_done()) {
        const std::size_t taken
            = parser.put(boost::asio::const_buffer(Bytes.data() + used, Bytes.size() - used), ec);
        used += taken;
        if (ec == http::error::need_more && taken > 0) {
            ec = {};
            continue; // a complete line was taken; the rest follows
        }
        // No progress ends the loop as well, so cut-off or empty input fails instead of spinning.
        if (ec || taken == 0) {
            Error = !ec || ec == http::error::need_more ? std::string("заголовок запиту неповний")
                                                        : ec.message();
            return false;
        }
    }
    Take(parser, Request);
    return true;
}

} // namespace requesthead
