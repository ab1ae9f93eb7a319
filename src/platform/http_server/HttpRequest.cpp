#include "platform/http_server/HttpRequest.h"

#include "platform/HeaderText.h"

std::optional<std::string> HttpRequest::Header(std::string_view Name) const
{
    for (const auto& [name, value] : Headers) {
        if (headertext::EqualNoCase(name, Name))
            return value;
    }
    return std::nullopt;
}

void HttpRequest::ReadBody()
{
    if (bodyRead)
        return;
    if (ContentLength > 0 && static_cast<std::uint64_t>(ContentLength) > BodyLimit)
        throw std::length_error("Тіло запиту більше за " + std::to_string(BodyLimit) + " байт");
    // The buffer is zero-filled first, so that the body is always followed by a zero byte.
    bodyBuffer.assign(BodyLimit + 1, '\0');
    if (ContentLength > 0 || Chunked) {
        if (!BodyReader)
            throw HttpConnectionLost("Тіло запиту нізвідки прочитати");
        // A chunked body says its length only at its end: it may fill the buffer up to the limit.
        const std::size_t room = Chunked ? BodyLimit : static_cast<std::size_t>(ContentLength);
        const std::size_t length = BodyReader(bodyBuffer.data(), room);
        if (length > room)
            throw HttpConnectionLost("Тіло запиту прочитано неправильно");
        bodyLength = length;
    }
    bodyRead = true;
}
