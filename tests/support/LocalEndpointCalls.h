#pragma once

// Calls to the program's local endpoint on a loopback port, made with libcurl as its callers
// make them.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

struct Reply {
    long status = 0;
    std::string statusLine;
    std::string headers;
    std::string body;
    bool Has(const std::string& Header) const { return headers.find(Header + "\r\n") != std::string::npos; }
};

inline size_t CollectReply(char* Data, size_t Size, size_t Count, void* Into)
{
    static_cast<std::string*>(Into)->append(Data, Size * Count);
    return Size * Count;
}

// A loopback port that nothing listens on right now: several test programs may run at once.
inline std::uint16_t FreeLoopbackPort()
{
    const int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::uint16_t port = 0;
    if (bind(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0
        && getsockname(probe, reinterpret_cast<sockaddr*>(&address), &length) == 0)
        port = ntohs(address.sin_port);
    close(probe);
    return port;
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
    if (Method == "POST" && SendBody) {
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, Body.data());
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(Body.size()));
    }
    curl_slist* list = nullptr;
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
