// Any bytes as a time-stamping authority's reply to the query of a signature: the reply is taken
// only when it is a granted time stamp whose token verifies against the trust store (the
// fuzzing authority's CA, fuzz/time-stamp-ca/) and answers the query; then the token must say
// the query's nonce and imprint. The query is fixed (its nonce too) so that the seeds, replies
// that `openssl ts -reply` gave to it, reach the token checks.

#include "platform/eusign/TimeStamps.h"
#include "platform/eusign/TrustStore.h"

#include <openssl/err.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

eusign::TimeStampQuery* query = nullptr;
X509_STORE* store = nullptr;

constexpr char StampedValue[] = "fuzzed signature value";
constexpr unsigned char Nonce[] = { 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08 };

using TstInfoPtr = eusign::OpenSslPtr<TS_TST_INFO, TS_TST_INFO_free>;
using Pkcs7Ptr = eusign::OpenSslPtr<PKCS7, PKCS7_free>;

// Whether Token (DER) states the query's nonce and imprint.
bool AnswersTheQuery(const std::vector<std::uint8_t>& Token)
{
    const unsigned char* cursor = Token.data();
    const Pkcs7Ptr token(d2i_PKCS7(nullptr, &cursor, static_cast<long>(Token.size())));
    const TstInfoPtr info(token ? PKCS7_to_TS_TST_INFO(token.get()) : nullptr);
    if (!info)
        return false;
    const ASN1_INTEGER* nonce = TS_TST_INFO_get_nonce(info.get());
    const ASN1_INTEGER* asked = TS_REQ_get_nonce(query->Request.get());
    const ASN1_OCTET_STRING* imprint = TS_MSG_IMPRINT_get_msg(TS_TST_INFO_get_msg_imprint(info.get()));
    const ASN1_OCTET_STRING* askedImprint
        = TS_MSG_IMPRINT_get_msg(TS_REQ_get_msg_imprint(query->Request.get()));
    return nonce != nullptr && ASN1_INTEGER_cmp(nonce, asked) == 0
        && ASN1_OCTET_STRING_cmp(imprint, askedImprint) == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    query = new eusign::TimeStampQuery;
    const auto* stamped = reinterpret_cast<const std::uint8_t*>(StampedValue);
    if (!eusign::MakeTimeStampQuery(stamped, std::strlen(StampedValue), *query))
        std::abort();
    const eusign::BignumPtr number(BN_bin2bn(Nonce, sizeof Nonce, nullptr));
    const eusign::OpenSslPtr<ASN1_INTEGER, ASN1_INTEGER_free> nonce(
        number ? BN_to_ASN1_INTEGER(number.get(), nullptr) : nullptr);
    if (!nonce || TS_REQ_set_nonce(query->Request.get(), nonce.get()) != 1)
        std::abort();
    store = eusign::BuildTrustStore({ QUILLMARK_FUZZ_DIR "/time-stamp-ca" }).release();
    if (store == nullptr)
        std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    std::vector<std::uint8_t> token;
    std::string why;
    const eusign::TimeStampReply result = eusign::CheckTimeStampReply(Data, Size, *query, store, token, why);
    if (result == eusign::TimeStampReply::Token) {
        if (token.empty() || !why.empty() || !AnswersTheQuery(token))
            std::abort(); // a token is taken only when it answers the query
    } else if (!token.empty() || why.empty()) {
        std::abort(); // a refused reply leaves no token, and says why
    }
    if (ERR_peek_error() != 0)
        std::abort(); // the error queue is left empty
    return 0;
}
