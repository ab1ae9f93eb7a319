/*
 * Gives OpenSSL's C objects scoped ownership: a handle type pairs a pointer with the function that
 * frees it, so an early return releases whatever was already made. Where OpenSSL's own release
 * needs a second argument or is a macro, a small wrapper function stands in. EncodeDer is separate
 * from the handles and turns an object into DER bytes with the encoder it is given.
 */
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <vector>

// OpenSSL objects owned by std::unique_ptr, each with its own free function as deleter.
namespace eusign {

// The function is part of the type, so the deleter holds no state. Whatever the function returns
// is dropped, and unique_ptr does not call it for a null pointer.
template <auto FreeFunction> struct OpenSslDeleter {
    template <typename T> void operator()(T* Object) const { FreeFunction(Object); }
};

template <typename T, auto FreeFunction> using OpenSslPtr = std::unique_ptr<T, OpenSslDeleter<FreeFunction>>;

// Stacks free their elements with them.
inline void FreeX509Stack(STACK_OF(X509) * Stack)
{
    // A certificate pushed onto such a stack belongs to it: its former handle must let go with
    // release() after the push, or it is freed twice.
    sk_X509_pop_free(Stack, X509_free);
}
inline void FreeAsn1Sequence(ASN1_SEQUENCE_ANY* Sequence)
{
    sk_ASN1_TYPE_pop_free(Sequence, ASN1_TYPE_free);
}
// Memory that OpenSSL hands out (texts of BN_bn2hex, ASN1_STRING_to_UTF8, ...).
inline void FreeOpenSslMemory(void* Memory)
{
    // OPENSSL_free is a macro and cannot be a template argument; this function can.
    OPENSSL_free(Memory);
}

using BioPtr = OpenSslPtr<BIO, BIO_free_all>;
using BignumPtr = OpenSslPtr<BIGNUM, BN_free>;
using CmsPtr = OpenSslPtr<CMS_ContentInfo, CMS_ContentInfo_free>;
using EvpPkeyPtr = OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using EvpPkeyCtxPtr = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Pkcs12Ptr = OpenSslPtr<PKCS12, PKCS12_free>;
using Pkcs8Ptr = OpenSslPtr<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>;
using ProviderPtr = OpenSslPtr<OSSL_PROVIDER, OSSL_PROVIDER_unload>;
using X509Ptr = OpenSslPtr<X509, X509_free>;
using X509AttributePtr = OpenSslPtr<X509_ATTRIBUTE, X509_ATTRIBUTE_free>;
using X509ExtensionPtr = OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free>;
using X509NamePtr = OpenSslPtr<X509_NAME, X509_NAME_free>;
using X509SigPtr = OpenSslPtr<X509_SIG, X509_SIG_free>;
using X509StorePtr = OpenSslPtr<X509_STORE, X509_STORE_free>;
using X509StoreCtxPtr = OpenSslPtr<X509_STORE_CTX, X509_STORE_CTX_free>;
using GeneralNamesPtr = OpenSslPtr<GENERAL_NAMES, GENERAL_NAMES_free>;
using Asn1ObjectPtr = OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free>;
using Asn1OctetStringPtr = OpenSslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;
using Asn1SequencePtr = OpenSslPtr<ASN1_SEQUENCE_ANY, FreeAsn1Sequence>;
using X509StackPtr = OpenSslPtr<STACK_OF(X509), FreeX509Stack>;
using X509CrlPtr = OpenSslPtr<X509_CRL, X509_CRL_free>;
using OpenSslText = OpenSslPtr<char, FreeOpenSslMemory>;
using OpenSslBytes = OpenSslPtr<unsigned char, FreeOpenSslMemory>;

// The DER of Object, encoded straight into Der; false when OpenSSL cannot encode it.
template <typename T>
bool EncodeDer(const T* Object, int (*Encode)(const T*, unsigned char**), std::vector<std::uint8_t>& Der)
{
    // With a null output the encoder only reports the size. A failure here leaves Der as it was,
    // while one in the second call empties it.
    const int length = Encode(Object, nullptr);
    if (length <= 0)
        return false;
    Der.resize(static_cast<std::size_t>(length));
    // The encoder moves the pointer it is given past the bytes written, so it gets a copy of the
    // start address.
    unsigned char* cursor = Der.data();
    if (Encode(Object, &cursor) != length) {
        Der.clear();
        return false;
    }
    return true;
}

} // namespace eusign
