/*
 * Posts one time-stamp query over a libcurl handle made for the call and gathers the answer
 * directly in the caller's vector. The options are set first, then easy_perform blocks while
 * OnBody appends each piece and watches the size limit. Reply counts only when the result is true:
 * a broken transfer or a status other than 200 can leave bytes in it.
 */
#include "platform/http_client/TimeStampTransfer.h"

#include "platform/http_client/CurlLibrary.h"

#include <algorithm>
#include <cstdlib>
#include <memory>

namespace {

constexpr std::size_t MaxReplyBytes = 64 * 1024;

struct Received {
    std::vector<std::uint8_t>* Body;
    bool TooLarge = false;
};

std::size_t OnBody(char* Data, std::size_t Size, std::size_t Count, void* User)
{
    auto& received = *static_cast<Received*>(User);
    const std::size_t bytes = Size * Count;
    // A piece that would pass the limit is dropped whole: with 65000 bytes held, 536 more just fit
    // into 65536 and 537 do not.
    if (received.Body->size() + bytes > MaxReplyBytes) {
        received.TooLarge = true;
        // A count that differs from the bytes handed over makes libcurl end the transfer with a
        // write error.
        return 0;
    }
    received.Body->insert(received.Body->end(), Data, Data + bytes);
    return bytes;
}

} // namespace

bool PostTimeStampQuery(const std::string& Url, const std::vector<std::uint8_t>& Query,
    const TimeStampProxy& Proxy, std::chrono::milliseconds Timeout, std::vector<std::uint8_t>& Reply,
    std::string& Failure)
{
    // OnBody appends and counts what is already there against the limit, so bytes from an earlier
    // call must go first.
    Reply.clear();
    std::string loadError;
    const CurlLibrary* api = Curl(loadError);
    if (api == nullptr) {
        Failure = CurlUnavailableText(loadError);
        return false;
    }
    const auto cleanup = [api](CURL* Handle) { api->easy_cleanup(Handle); };
    const std::unique_ptr<CURL, decltype(cleanup)> curl(api->easy_init(), cleanup);
    const auto freeList = [api](curl_slist* List) { api->slist_free_all(List); };
    // The empty Expect keeps libcurl from waiting for a "100 Continue" the authority never sends.
    const std::unique_ptr<curl_slist, decltype(freeList)> headers(
        api->slist_append(nullptr, "Content-Type: application/timestamp-query"), freeList);
    // Appending to a list that has a head returns the same head, so headers owns both entries and
    // the result only tells whether it worked.
    if (!curl || !headers || api->slist_append(headers.get(), "Expect:") == nullptr) {
        Failure = "the request cannot be prepared";
        return false;
    }
    char errorText[CURL_ERROR_SIZE] = {};
    Received received { &Reply };
    const long timeoutMs = std::max<long>(1, static_cast<long>(Timeout.count()));
    CURL* handle = curl.get();
    api->easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    api->easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    api->easy_setopt(handle, CURLOPT_URL, Url.c_str());
    api->easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    api->easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    api->easy_setopt(handle, CURLOPT_TIMEOUT_MS, timeoutMs);
    api->easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, timeoutMs);
    api->easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    // libcurl reads Query in place during easy_perform. The size is passed separately because DER
    // may contain zero bytes, where a plain string would end.
    api->easy_setopt(handle, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(Query.data()));
    api->easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Query.size()));
    api->easy_setopt(handle, CURLOPT_WRITEFUNCTION, &OnBody);
    api->easy_setopt(handle, CURLOPT_WRITEDATA, &received);
    api->easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MaxReplyBytes));
    // An authority on this machine is never asked through a proxy, the environment's included;
    // the environment's own exceptions stay (the option replaces them).
    std::string noProxy = "localhost,127.0.0.1,::1";
    for (const char* name : { "no_proxy", "NO_PROXY" })
        if (const char* value = std::getenv(name); value != nullptr && *value != '\0') {
            noProxy += std::string(",") + value;
            break;
        }
    api->easy_setopt(handle, CURLOPT_NOPROXY, noProxy.c_str());
    if (const std::string proxy = CurlProxyAddress(Proxy.Host, Proxy.Port); !proxy.empty()) {
        // libcurl copies string options, so proxy may go out of scope before the transfer starts.
        api->easy_setopt(handle, CURLOPT_PROXY, proxy.c_str());
        api->easy_setopt(handle, CURLOPT_PROXYTYPE, static_cast<long>(CURLPROXY_HTTP));
    }
    const CURLcode result = api->easy_perform(handle);
    if (result != CURLE_OK) {
        // TooLarge is asked first, as libcurl itself knows only of a write error. A reply refused
        // for its announced length never reaches OnBody and gets libcurl's own text.
        Failure = received.TooLarge ? "the reply is larger than 64 KiB"
            : errorText[0] != '\0'  ? std::string(errorText)
                                    : std::string(api->easy_strerror(result));
        return false;
    }
    long status = 0;
    api->easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
        Failure = "HTTP status " + std::to_string(status);
        return false;
    }
    return true;
}
