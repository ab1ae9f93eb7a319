/*
 * Sends one HTTP request to a loopback port and gathers the answer into a Reply. The body and the
 * raw header block are collected by the same callback into two strings, and the status line is
 * then cut from the header block.
 */
#pragma once

// Calls to the program's local endpoint on a loopback port, made with libcurl as its callers
// make them.
#include "support/RawClient.h" // FreeLoopbackPort

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

struct Reply {
    long status = 0;
    std::string statusLine;
    std::string headers;
    std::string body;
    // Header is matched with its case and up to the line's end, so the whole value has to be
    // given.
    bool Has(const std::string& Header) const { return headers.find(Header + "\r\n") != std::string::npos; }
    bool HasField(const std::string& Name) const
    {
        return headers.find("\r\n" + Name + ":") != std::string::npos;
    }
};

// libcurl takes any return value other than the number of bytes offered as a failed transfer.
inline size_t CollectReply(char* Data, size_t Size, size_t Count, void* Into)
{
    static_cast<std::string*>(Into)->append(Data, Size * Count);
    return Size * Count;
}

inline Reply CallEndpoint(std::uint16_t Port, const std::string& Method, const std::string& Target,
    const std::string& Body = {}, std::vector<std::string> Headers = {}, bool SendBody = true)
{
    Reply reply;
    CURL* curl = curl_easy_init();
    const std::string url = "http://127.0.0.1:" + std::to_string(Port) + Target;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, Method.c_str());
    if (Method == "HEAD")
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    // Without SendBody the request still says POST but carries no body, which lets a test choose
    // the length headers itself.
    if (Method == "POST" && SendBody) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, Body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(Body.size()));
    }
    curl_slist* list = nullptr;
    // An empty value removes the Expect header libcurl may add to a POST, so no interim 100 reply
    // is waited for.
    Headers.push_back("Expect:");
    for (const auto& header : Headers)
        list = curl_slist_append(list, header.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CollectReply);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, CollectReply);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply.headers);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_slist_free_all(list);
    curl_easy_cleanup(curl);
    reply.statusLine = reply.headers.substr(0, reply.headers.find("\r\n"));
    return reply;
}
