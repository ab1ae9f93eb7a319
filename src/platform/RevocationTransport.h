#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// How the revocation checks reach an OCSP responder or a CRL distribution point. The library has
// no network code of its own: its owner hands it a transport (the libcurl one of
// platform/http_client, a scripted one in tests).
namespace eusign {

struct RevocationFetch {
    std::string Url; // http:// or https://
    // A POST of Body with this Content-Type; empty: a GET (Body unused).
    std::string ContentType;
    std::vector<std::uint8_t> Body;
    std::size_t MaxReplyBytes = 0; // a longer reply fails the fetch
    std::chrono::milliseconds Timeout { 0 }; // bounds the whole fetch, connection included
};

struct RevocationFetchReply {
    bool Received = false; // a 200 reply whose body is in Body; false: Failure says why
    std::vector<std::uint8_t> Body;
    std::string Failure; // Ukrainian, with the transport's own detail
};

// Implementations may be called from several threads at once.
class RevocationTransport {
public:
    virtual ~RevocationTransport() = default;
    virtual RevocationFetchReply Fetch(const RevocationFetch& Request) = 0;
};

} // namespace eusign
