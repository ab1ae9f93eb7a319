/*
 * Runs one revocation fetch over a libcurl handle made for that call and turns the outcome into a
 * reply: the body of an answer with status 200, or a failure text in Ukrainian. Fetch sets the
 * options and blocks in easy_perform, while libcurl hands the body piece by piece to OnBody, which
 * gathers it in a Received on Fetch's stack. Afterwards the causes of failure are tested in a
 * fixed order, size limit, libcurl error, HTTP status, so that the most telling one is reported.
 */
#include "platform/http_client/RevocationHttpTransport.h"

#include "platform/http_client/CurlLibrary.h"

#include <curl/curl.h>

#include <algorithm>
#include <limits>
#include <memory>

namespace {

struct Received {
    std::size_t MaxBytes = 0;
    std::vector<std::uint8_t> Body;
    // Lets Fetch tell a transfer stopped by the size limit from one that failed by itself.
    bool TooLarge = false;
};

std::size_t OnBody(char* Data, std::size_t Size, std::size_t Count, void* User)
{
    auto& received = *static_cast<Received*>(User);
    const std::size_t length = Size * Count;
    // Body never grows past MaxBytes, so the subtraction cannot wrap, as adding length to the size
    // could. With MaxBytes 1000 and 900 bytes held, a piece of 100 is taken and one of 101 ends
    // the transfer.
    if (length > received.MaxBytes - received.Body.size()) {
        received.TooLarge = true;
        return CURL_WRITEFUNC_ERROR;
    }
    received.Body.insert(received.Body.end(), Data, Data + length);
    return length;
}

eusign::RevocationFetchReply Failed(std::string Text)
{
    eusign::RevocationFetchReply reply;
    reply.Failure = std::move(Text);
    return reply;
}

std::string FailureText(CURLcode Code, const CurlLibrary& Api, const char* Detail)
{
    std::string text;
    switch (Code) {
    case CURLE_COULDNT_CONNECT:
        text = "не вдалося з'єднатися";
        break;
    case CURLE_OPERATION_TIMEDOUT:
        text = "не відповіла за відведений час";
        break;
    case CURLE_COULDNT_RESOLVE_HOST:
        text = "не вдалося знайти сервер за його іменем";
        break;
    case CURLE_COULDNT_RESOLVE_PROXY:
        text = "не вдалося знайти проксі-сервер за його іменем";
        break;
    case CURLE_UNSUPPORTED_PROTOCOL:
        text = "дозволено лише адреси http:// і https://";
        break;
    case CURLE_URL_MALFORMAT:
        text = "неправильна адреса";
        break;
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
        text = "сертифікат сервера не пройшов перевірку";
        break;
    default:
        text = "помилка обміну даними";
        break;
    }
    // libcurl does not fill the error buffer for every failure; when it is empty, the general text
    // for the code stands in.
    const std::string detail = Detail[0] != '\0' ? Detail : Api.easy_strerror(Code);
    return detail.empty() ? text : text + ": " + detail;
}

} // namespace

RevocationHttpTransport::RevocationHttpTransport(std::string ProxyHost, int ProxyPort)
    : proxyHost(std::move(ProxyHost))
    , proxyPort(ProxyPort)
{
}

eusign::RevocationFetchReply RevocationHttpTransport::Fetch(const eusign::RevocationFetch& Request)
{
    std::string unavailable;
    const CurlLibrary* api = Curl(unavailable);
    if (api == nullptr)
        return Failed(CurlUnavailableText(unavailable));
    const CurlLibrary& curl = *api;
    const auto cleanup = [&curl](CURL* Handle) { curl.easy_cleanup(Handle); };
    const std::unique_ptr<CURL, decltype(cleanup)> handle(curl.easy_init(), cleanup);
    const auto freeList = [&curl](curl_slist* List) { curl.slist_free_all(List); };
    std::unique_ptr<curl_slist, decltype(freeList)> headers(nullptr, freeList);
    if (!handle)
        return Failed("не вдалося підготувати запит");
    // The content type alone decides the method: without one the request is a GET and Request.Body
    // is not sent.
    const bool post = !Request.ContentType.empty();
    // No "100-continue" round trip; the body's own type.
    headers.reset(curl.slist_append(nullptr, "Expect:"));
    if (headers && post)
        headers.reset(curl.slist_append(headers.release(), ("Content-Type: " + Request.ContentType).c_str()));
    if (!headers)
        return Failed("не вдалося підготувати запит");

    Received received;
    received.MaxBytes = Request.MaxReplyBytes;
    char errorText[CURL_ERROR_SIZE] = {};
    CURLcode set = CURLE_OK;
    // Keeps the first error and skips the options after it, so one check before the transfer
    // covers them all. easy_setopt is variadic and reads each value by the option's type, so
    // numbers must arrive as exactly long or curl_off_t; hence 1L and the casts.
    const auto option = [&](CURLoption Option, auto Value) {
        if (set == CURLE_OK)
            set = curl.easy_setopt(handle.get(), Option, Value);
    };
    // libcurl reads a total timeout of 0 as no limit, so the smallest value passed on is 1 ms.
    const long timeoutMs = std::max<long>(1, static_cast<long>(Request.Timeout.count()));
    const std::string proxy = CurlProxyAddress(proxyHost, proxyPort);
    option(CURLOPT_ERRORBUFFER, static_cast<char*>(errorText));
    option(CURLOPT_NOSIGNAL, 1L);
    option(CURLOPT_URL, Request.Url.c_str());
    option(CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect thus comes back as its own status, such as 302, and fails the check for 200
    // below.
    option(CURLOPT_FOLLOWLOCATION, 0L);
    option(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    option(CURLOPT_SSL_VERIFYPEER, 1L);
    option(CURLOPT_SSL_VERIFYHOST, 2L);
    option(CURLOPT_TIMEOUT_MS, timeoutMs);
    option(CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    option(CURLOPT_HTTPHEADER, headers.get());
    option(CURLOPT_WRITEFUNCTION, &OnBody);
    option(CURLOPT_WRITEDATA, &received);
    // Lets libcurl refuse a reply by its announced length; OnBody still holds the limit when no
    // length is announced. The cap keeps a very large limit from turning negative in the signed
    // curl_off_t.
    option(CURLOPT_MAXFILESIZE_LARGE,
        static_cast<curl_off_t>(
            std::min<std::uint64_t>(Request.MaxReplyBytes, std::numeric_limits<curl_off_t>::max())));
    if (!proxy.empty()) {
        option(CURLOPT_PROXY, proxy.c_str());
        option(CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    }
    if (post) {
        option(CURLOPT_POST, 1L);
        option(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Request.Body.size()));
        // libcurl keeps this pointer instead of copying, so the body must stay unchanged until
        // easy_perform returns. The size given above lets it contain zero bytes.
        option(CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(Request.Body.data()));
    }
    if (set != CURLE_OK)
        return Failed("не вдалося підготувати запит: " + std::string(curl.easy_strerror(set)));

    const CURLcode result = curl.easy_perform(handle.get());
    // Comes before the general check because a stop by OnBody arrives as a plain write error,
    // which would hide the reason.
    if (received.TooLarge || result == CURLE_FILESIZE_EXCEEDED)
        return Failed("відповідь перевищує " + std::to_string(Request.MaxReplyBytes) + " байтів");
    if (result != CURLE_OK)
        return Failed(FailureText(result, curl, errorText));
    long status = 0;
    curl.easy_getinfo(handle.get(), CURLINFO_RESPONSE_CODE, &status);
    // easy_perform also succeeds for answers such as 404, so the status needs its own check.
    if (status != 200)
        return Failed("відповідь із кодом " + std::to_string(status));
    eusign::RevocationFetchReply reply;
    reply.Received = true;
    reply.Body = std::move(received.Body);
    return reply;
}
