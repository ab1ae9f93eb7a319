// The local endpoint's request intake on any bytes: the request line and header as the server takes
// them apart, then the query split with its percent escapes in the request's charset, the password
// and data length items, the Host, Origin, body coding and preflight checks, and the body split at
// the data length.

#include "http_endpoint/RequestParts.h"
#include "platform/http_server/RequestHead.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    const std::string_view bytes(reinterpret_cast<const char*>(Data), Size);
    HttpRequest request;
    std::string error;
    if (!requesthead::Parse(bytes, 16 * 1024, request, error)) {
        if (error.empty())
            std::abort(); // a refusal always says why
        return 0;
    }
    const auto header = [&](std::string_view Name) {
        return QString::fromStdString(request.Header(Name).value_or(std::string()));
    };
    const QStringList items = requestparts::SplitQuery(
        QByteArray::fromStdString(request.Query), requestparts::Charset(header("Content-Type")));
    if (!items.isEmpty())
        requestparts::TrimPassword(items.first());
    const int dataLength = requestparts::DataLength(items);
    requestparts::LoopbackHost(header("Host"));
    // Only the chunked coding alone is read; the parser must agree that such a body is chunked.
    if (requestparts::PlainChunked(header("Transfer-Encoding")) && !request.Chunked
        && !request.Header("Content-Length"))
        std::abort();
    requestparts::RequestedHeaders(header("Access-Control-Request-Headers"));

    const auto end = bytes.find("\r\n\r\n");
    const std::string_view body = end == std::string_view::npos ? std::string_view() : bytes.substr(end + 4);
    const QString text
        = requestparts::BodyText(QByteArray::fromRawData(body.data(), static_cast<qsizetype>(body.size())));
    const requestparts::BodyParts parts = requestparts::SplitBody(text, dataLength);
    if (parts.First + parts.Second != text)
        std::abort(); // the split loses or adds nothing
    return 0;
}
