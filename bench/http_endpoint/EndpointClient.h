#pragma once

// A caller of the local endpoint for the benchmarks: libcurl, one new connection per request, as
// the endpoint's callers use it.

#include <curl/curl.h>

#include <cstdlib>
#include <string>

struct EndpointReply {
    long Status = 0;
    CURLcode Result = CURLE_OK;
    std::string Headers;
    std::string Body;
    bool Has(const std::string& Header) const { return Headers.find(Header + "\r\n") != std::string::npos; }
};

class EndpointClient {
public:
    EndpointClient()
        : curl(curl_easy_init())
    {
    }
    ~EndpointClient()
    {
        curl_easy_cleanup(curl);
        curl_slist_free_all(headers);
    }
    EndpointClient(const EndpointClient&) = delete;
    EndpointClient& operator=(const EndpointClient&) = delete;

    // POSTs Body to Url; a failed transfer gives status 0.
    EndpointReply Post(const std::string& Url, const std::string& Body)
    {
        EndpointReply reply;
        curl_easy_reset(curl);
        curl_easy_setopt(curl, CURLOPT_URL, Url.c_str());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, Body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(Body.size()));
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.Body);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, Collect);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.Headers);
        reply.Result = curl_easy_perform(curl);
        if (reply.Result == CURLE_OK)
            curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.Status);
        return reply;
    }

private:
    static size_t Collect(char* Data, size_t Size, size_t Count, void* Into)
    {
        static_cast<std::string*>(Into)->append(Data, Size * Count);
        return Size * Count;
    }

    CURL* curl;
    // No "Expect: 100-continue": the body goes with the header, as a browser sends it.
    curl_slist* headers = curl_slist_append(nullptr, "Expect:");
};

// The endpoint's address and the demo key's password, from the environment the scripts set.
inline std::string EndpointBase()
{
    const char* port = std::getenv("QUILLMARK_ENDPOINT_PORT");
    return std::string("http://127.0.0.1:") + (port ? port : "8080");
}

inline std::string EndpointPassword()
{
    const char* password = std::getenv("QUILLMARK_ENDPOINT_PASSWORD");
    return password ? password : "demo-2026";
}
