#pragma once

#include "platform/RevocationTransport.h"

#include <string>

// The signature library's revocation fetches over libcurl: OCSP requests posted to a responder and
// CRLs read from a distribution point. Plain http:// is allowed beside https://, since what comes
// back is signed and checked by the library; redirects are not followed; the reply's size and
// the whole fetch's time are bounded by the request.
class RevocationHttpTransport final : public eusign::RevocationTransport {
public:
    // The proxy of every fetch: a host and a port. An empty host or port 0: no proxy of our own;
    // the environment's http_proxy, https_proxy and no_proxy then apply.
    RevocationHttpTransport(std::string ProxyHost = {}, int ProxyPort = 0);

    eusign::RevocationFetchReply Fetch(const eusign::RevocationFetch& Request) override;

private:
    std::string proxyHost;
    int proxyPort;
};
