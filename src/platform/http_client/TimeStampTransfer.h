#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

// The transfer of a time-stamp query (RFC 3161 over HTTP) to a time-stamping authority: one POST
// on the calling thread. Authorities answer plain http:// as a rule (the token is signed, so the
// channel adds nothing), so this transfer is its own and the company client stays HTTPS-only.
struct TimeStampProxy {
    std::string Host; // empty, or port 0: no proxy of our own (the environment's http_proxy applies)
    int Port = 0;
};

// Posts Query (DER) to Url (http:// or https://, no redirects) with the content type
// application/timestamp-query, through Proxy, within Timeout. True with the reply's body when the
// authority answered 200 with at most 64 KiB; false with the reason (UTF-8) in Failure otherwise.
bool PostTimeStampQuery(const std::string& Url, const std::vector<std::uint8_t>& Query,
    const TimeStampProxy& Proxy, std::chrono::milliseconds Timeout, std::vector<std::uint8_t>& Reply,
    std::string& Failure);
