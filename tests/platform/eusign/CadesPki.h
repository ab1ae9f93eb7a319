#pragma once

#include "EuSignTestSupport.h"
#include "LibraryFixture.h"
#include "OpensslPki.h"
#include "platform/eusign/Base64.h"
#include "platform/eusign/OpenSslHandles.h"
#include "platform/eusign/TrustStore.h"
#include "platform/http_client/TimeStampTransfer.h"

#include <openssl/pem.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>

// Keys of every kind the library meets, a time-stamping authority and one of an untrusted CA,
// all made by the openssl command once for the test run; and a library fixture that trusts this
// PKI's CA.
namespace eusigntest {

struct CadesPki {
    std::filesystem::path Root = NewFolder("cades");
    OpensslCa Ca { Root / "ca", "Quillmark CAdES CA" };
    OpensslCa OtherCa { Root / "other-ca", "Quillmark Untrusted CA" };
    std::string Password = "cades-test";

    static constexpr const char* SignerUsage = "keyUsage = critical,digitalSignature,nonRepudiation";
    static constexpr const char* TsaUsage
        = "keyUsage = critical,digitalSignature\nextendedKeyUsage = critical,timeStamping";

    Issued P256 = Ca.Issue("P-256 signer", SignerUsage);
    Issued P384 = Ca.Issue("P-384 signer", SignerUsage, "-newkey ec -pkeyopt ec_paramgen_curve:P-384");
    Issued P521 = Ca.Issue("P-521 signer", SignerUsage, "-newkey ec -pkeyopt ec_paramgen_curve:P-521");
    Issued Rsa = Ca.Issue("RSA signer", SignerUsage, "-newkey rsa:2048");
    Issued RsaPss = Ca.Issue("RSA-PSS signer", SignerUsage, "-newkey rsa-pss -pkeyopt rsa_keygen_bits:2048");
    Issued Rsa1024 = Ca.Issue("RSA-1024 signer", SignerUsage, "-newkey rsa:1024");
    Issued Ed25519 = Ca.Issue("Ed25519 signer", SignerUsage, "-newkey ed25519");
    Issued Ed448 = Ca.Issue("Ed448 signer", SignerUsage, "-newkey ed448");
    Issued Tsa = Ca.Issue("Time-stamping authority", TsaUsage);
    Issued UntrustedTsa = OtherCa.Issue("Untrusted authority", TsaUsage);

    std::filesystem::path TrustedFolder = NewFolder("cades-trusted");

    CadesPki()
    {
        std::filesystem::copy_file(Ca.Certificate(), TrustedFolder / "ca.pem");
        for (const Issued* key : { &P256, &P384, &P521, &Rsa, &RsaPss, &Rsa1024, &Ed25519, &Ed448 })
            keyFiles[key->Certificate] = Ca.Pkcs12(*key, Password);
    }

    // The PKCS#12 file of a signer's key, protected by Password.
    std::string KeyFile(const Issued& Key) const { return keyFiles.at(Key.Certificate); }

private:
    std::map<std::string, std::string> keyFiles;
};

inline const CadesPki& Cades()
{
    static const CadesPki pki;
    return pki;
}

// The transport the program uses, without a proxy.
inline TimeStampTransport DirectTransport()
{
    return [](const std::string& Url, const std::vector<std::uint8_t>& Query,
               std::chrono::milliseconds Timeout, std::vector<std::uint8_t>& Reply, std::string& Failure) {
        return PostTimeStampQuery(Url, Query, TimeStampProxy {}, Timeout, Reply, Failure);
    };
}

// A started library that trusts the CAdES PKI's CA only.
class CadesTest : public LibraryTest {
protected:
    void SetUp() override
    {
        // After the shared PKI, which points the variable at the demo CA's folder when first made.
        LibraryTest::SetUp();
        trusted.emplace(eusign::TrustedCaVariable, Cades().TrustedFolder.string());
    }

    int ReadCadesKey(const Issued& Key) { return ReadKeyFile(Cades().KeyFile(Key), Cades().Password); }

    // Signs Data detached with the key read; the DER, or empty with the code in Code.
    Bytes SignDetached(const Bytes& Data, int* Code = nullptr)
    {
        char* text = nullptr;
        std::uint8_t* bytes = nullptr;
        std::uint32_t length = 0;
        int code = library.EUSignDataContinue(Data.data(), static_cast<std::uint32_t>(Data.size()));
        if (code == 0)
            code = library.EUSignDataEnd(&text, &bytes, &length);
        if (Code != nullptr)
            *Code = code;
        return code == 0 ? Bytes(bytes, bytes + length) : Bytes();
    }

    // Verifies the detached signature Der over Data; the code, the record kept in signer.
    int VerifyDetached(const Bytes& Der, const Bytes& Data)
    {
        library.EUFreeSignInfo(&signer);
        int code
            = library.EUVerifyDataBegin(eusign::EncodeBase64(Der.data(), Der.size()).c_str(), nullptr, 0);
        if (code == 0)
            code = library.EUVerifyDataContinue(Data.data(), static_cast<std::uint32_t>(Data.size()));
        if (code == 0)
            code = library.EUVerifyDataEnd(&signer);
        return code;
    }

    std::optional<ScopedVariable> trusted;
};

inline eusign::CmsPtr DecodeCms(const Bytes& Der)
{
    const unsigned char* cursor = Der.data();
    return eusign::CmsPtr(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(Der.size())));
}

inline CMS_SignerInfo* FirstSignerOf(CMS_ContentInfo* Cms)
{
    return sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(Cms), 0);
}

inline eusign::EvpPkeyPtr LoadKey(const std::string& Path)
{
    const eusign::BioPtr file(BIO_new_file(Path.c_str(), "r"));
    return eusign::EvpPkeyPtr(
        file ? PEM_read_bio_PrivateKey(file.get(), nullptr, nullptr, nullptr) : nullptr);
}

inline eusign::X509Ptr LoadCertificate(const std::string& Path)
{
    const eusign::BioPtr file(BIO_new_file(Path.c_str(), "r"));
    return eusign::X509Ptr(file ? PEM_read_bio_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
}

inline Bytes EncodeCms(CMS_ContentInfo* Cms)
{
    Bytes der;
    eusign::EncodeDer<CMS_ContentInfo>(Cms, i2d_CMS_ContentInfo, der);
    return der;
}

} // namespace eusigntest
