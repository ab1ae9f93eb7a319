#include "platform/eusign/TimeStamps.h"

#include "platform/eusign/OpenSslErrors.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

namespace eusign {

namespace {

using TsReplyPtr = OpenSslPtr<TS_RESP, TS_RESP_free>;
using TsVerifyContextPtr = OpenSslPtr<TS_VERIFY_CTX, TS_VERIFY_CTX_free>;
using TsImprintPtr = OpenSslPtr<TS_MSG_IMPRINT, TS_MSG_IMPRINT_free>;
using AlgorithmPtr = OpenSslPtr<X509_ALGOR, X509_ALGOR_free>;
using IntegerPtr = OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free>;

} // namespace

bool MakeTimeStampQuery(const std::uint8_t* Stamped, std::size_t Length, TimeStampQuery& Query)
{
    unsigned char digest[32];
    unsigned char nonce[8];
    static const std::uint8_t nothing = 0;
    Query.Request.reset(TS_REQ_new());
    const TsImprintPtr imprint(TS_MSG_IMPRINT_new());
    const AlgorithmPtr algorithm(X509_ALGOR_new());
    if (!Query.Request || !imprint || !algorithm
        || EVP_Digest(Length == 0 ? &nothing : Stamped, Length, digest, nullptr, EVP_sha256(), nullptr) != 1
        || RAND_bytes(nonce, sizeof nonce) != 1)
        return false;
    // A nonce whose top bit is clear, so that its INTEGER is positive and keeps all eight bytes.
    nonce[0] = static_cast<unsigned char>((nonce[0] & 0x7F) | 0x01);
    BignumPtr nonceNumber(BN_bin2bn(nonce, sizeof nonce, nullptr));
    const IntegerPtr nonceInteger(nonceNumber ? BN_to_ASN1_INTEGER(nonceNumber.get(), nullptr) : nullptr);
    if (!nonceInteger || X509_ALGOR_set0(algorithm.get(), OBJ_nid2obj(NID_sha256), V_ASN1_NULL, nullptr) != 1
        || TS_MSG_IMPRINT_set_algo(imprint.get(), algorithm.get()) != 1
        || TS_MSG_IMPRINT_set_msg(imprint.get(), digest, sizeof digest) != 1
        || TS_REQ_set_version(Query.Request.get(), 1) != 1
        || TS_REQ_set_msg_imprint(Query.Request.get(), imprint.get()) != 1
        || TS_REQ_set_nonce(Query.Request.get(), nonceInteger.get()) != 1
        || TS_REQ_set_cert_req(Query.Request.get(), 1) != 1)
        return false;
    return EncodeDer<TS_REQ>(Query.Request.get(), i2d_TS_REQ, Query.Der);
}

TimeStampReply CheckTimeStampReply(const std::uint8_t* Reply, std::size_t Length, const TimeStampQuery& Query,
    X509_STORE* Store, std::vector<std::uint8_t>& Token, std::string& Why)
{
    Token.clear();
    Why.clear();
    ERR_clear_error();
    const auto failed = [&Why](TimeStampReply Result, const char* Otherwise) {
        Why = TakeOpenSslErrors();
        if (Why.empty())
            Why = Otherwise;
        ERR_clear_error();
        return Result;
    };
    if (Reply == nullptr || Length == 0 || Length > static_cast<std::size_t>(LONG_MAX) || !Query.Request)
        return failed(TimeStampReply::Malformed, "the reply is empty");
    const unsigned char* cursor = Reply;
    const TsReplyPtr reply(d2i_TS_RESP(nullptr, &cursor, static_cast<long>(Length)));
    if (!reply || cursor != Reply + Length)
        return failed(TimeStampReply::Malformed, "the reply is not a time-stamp reply");
    const ASN1_INTEGER* status = TS_STATUS_INFO_get0_status(TS_RESP_get_status_info(reply.get()));
    const long statusValue = status != nullptr ? ASN1_INTEGER_get(status) : -1;
    // 0 granted, 1 granted with modifications; anything else carries no token.
    if (statusValue != 0 && statusValue != 1)
        return failed(TimeStampReply::Refused, "the authority did not grant the time stamp");
    if (TS_RESP_get_token(reply.get()) == nullptr)
        return failed(TimeStampReply::Malformed, "the reply holds no token");

    // The context takes what it is handed: a reference to the store, and the query's imprint and
    // nonce. The token's signature and its authority's chain (time-stamping purpose) are checked,
    // and the imprint and nonce compared with the query's.
    const TsVerifyContextPtr context(TS_REQ_to_TS_VERIFY_CTX(Query.Request.get(), nullptr));
    if (!context || X509_STORE_up_ref(Store) != 1)
        return failed(TimeStampReply::Invalid, "the reply cannot be checked");
    TS_VERIFY_CTX_set_store(context.get(), Store);
    TS_VERIFY_CTX_set_flags(context.get(), TS_VFY_SIGNATURE | TS_VFY_VERSION | TS_VFY_IMPRINT | TS_VFY_NONCE);
    if (TS_RESP_verify_response(context.get(), reply.get()) != 1)
        return failed(TimeStampReply::Invalid, "the token does not verify");
    if (!EncodeDer<PKCS7>(TS_RESP_get_token(reply.get()), i2d_PKCS7, Token))
        return failed(TimeStampReply::Invalid, "the token cannot be encoded");
    ERR_clear_error();
    return TimeStampReply::Token;
}

} // namespace eusign
