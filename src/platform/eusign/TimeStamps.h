#pragma once

#include "platform/eusign/OpenSslHandles.h"

#include <openssl/ts.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

// Signature time stamps (RFC 3161): the query that asks an authority for one, and the check of its
// reply before the token goes into a signature.
namespace eusign {

using TsRequestPtr = OpenSslPtr<TS_REQ, TS_REQ_free>;

struct TimeStampQuery {
    std::vector<std::uint8_t> Der; // what goes to the authority
    TsRequestPtr Request;
};

// A query for a time stamp over Stamped (a signature value): its SHA-256 imprint, a random 64-bit
// nonce, and the authority's certificate asked for. False when OpenSSL cannot make it.
bool MakeTimeStampQuery(const std::uint8_t* Stamped, std::size_t Length, TimeStampQuery& Query);

// Authorities' certificates whose chain to the trust store was checked (with the time-stamping
// purpose), so that the next tokens they sign need only their signature checked: building and
// checking the chain is most of a token's check. Cleared with the trust store.
class TimeStampAuthorities {
public:
    // The checked certificate with Der's bytes, when it is still within its validity period.
    X509* Find(const std::vector<std::uint8_t>& Der) const;
    void Add(X509* Certificate);
    void Clear() { checked.clear(); }

private:
    struct Checked {
        std::vector<std::uint8_t> Der;
        X509Ptr Certificate;
    };
    std::vector<Checked> checked;
};

enum class TimeStampReply {
    Token, // granted, and the token verifies
    Malformed, // not a time-stamp reply
    Refused, // the authority did not grant the time stamp
    Invalid, // a token that does not verify: its signature, its authority, its imprint or nonce
};

// Checks an authority's Reply to Query: a granted status, and a token whose signature verifies,
// whose authority's chain reaches Store with the time-stamping purpose, and whose imprint and
// nonce are those of the query. Token gets the token's DER when it is good; Why says what was
// wrong otherwise (UTF-8). OpenSSL's error queue is left empty.
// Authorities, when given, keeps the certificates whose chain was checked, and spares the check
// of a chain it holds.
TimeStampReply CheckTimeStampReply(const std::uint8_t* Reply, std::size_t Length, const TimeStampQuery& Query,
    X509_STORE* Store, std::vector<std::uint8_t>& Token, std::string& Why,
    TimeStampAuthorities* Authorities = nullptr);

// The time (genTime) a time-stamp token states: Token is the DER of its ContentInfo. Nothing when
// it cannot be read.
std::optional<std::time_t> TimeStampTokenTime(const std::vector<std::uint8_t>& Token);

// Empty when a token stating GenTime may stand for a signature whose signing-time attribute is
// SigningTime, with the local clock at Now: GenTime at most Tolerance before SigningTime and at
// most Tolerance after Now. Else why not, in Ukrainian.
std::string TimeStampTimeProblem(
    std::time_t GenTime, std::time_t SigningTime, std::time_t Now, std::chrono::seconds Tolerance);

// The certificate that signed Token (the DER of a time-stamp token), and every certificate the
// token carries; false when the token names no single signer among them.
bool TimeStampTokenSigner(
    const std::vector<std::uint8_t>& Token, X509Ptr& Signer, X509StackPtr& Certificates);

} // namespace eusign
