/*
 * Writes a CMS SignedData with one signer straight as DER, without building an OpenSSL CMS
 * structure. SignedDataWriter::For examines the key once and encodes what stays the same between
 * signatures: algorithm identifiers, signer identifier, certificate set and two attributes. Sign
 * digests the data, builds and signs the attributes, may have the signature time-stamped, and
 * passes the pieces to Write, which computes the lengths first and then emits the bytes in order.
 * The signing context is created on first use and shared by later signatures under a mutex.
 */
#include "platform/eusign/SignedDataWriter.h"

#include "platform/eusign/KeyFile.h"
#include "platform/eusign/SigningKeys.h"

#include <openssl/rsa.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <string_view>

namespace eusign {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Identifiers and algorithm identifiers, as DER.
constexpr std::uint8_t SignedDataOid[] = { 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02 };
constexpr std::uint8_t DataOid[] = { 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01 };
constexpr std::uint8_t ContentTypeOid[]
    = { 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x03 };
constexpr std::uint8_t MessageDigestOid[]
    = { 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x04 };
constexpr std::uint8_t SigningTimeOid[]
    = { 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x05 };
constexpr std::uint8_t SigningCertificateV2Oid[]
    = { 0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x2F };
constexpr std::uint8_t TimeStampTokenOid[]
    = { 0x06, 0x0B, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x09, 0x10, 0x02, 0x0E };
// SHA-256, SHA-384, SHA-512 without parameters, and ECDSA with each; the last byte tells them apart.
constexpr std::uint8_t ShaAlgorithm[]
    = { 0x30, 0x0B, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01 };
constexpr std::uint8_t EcdsaShaAlgorithm[]
    = { 0x30, 0x0A, 0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x04, 0x03, 0x02 };
constexpr std::uint8_t RsaAlgorithm[]
    = { 0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00 };
constexpr std::uint8_t Version1[] = { 0x02, 0x01, 0x01 };

constexpr std::uint8_t Sequence = 0x30;
constexpr std::uint8_t Set = 0x31;
constexpr std::uint8_t OctetString = 0x04;
constexpr std::uint8_t Integer = 0x02;
constexpr std::uint8_t UtcTime = 0x17;
constexpr std::uint8_t GeneralizedTime = 0x18;
constexpr std::uint8_t ContextZero = 0xA0; // [0], constructed
constexpr std::uint8_t ContextOne = 0xA1; // [1], constructed

// Counts the bytes of a DER length field: 1 for lengths up to 127, otherwise one count byte plus
// the digits. 128 gives 2 and 300 gives 3.
std::size_t LengthSize(std::size_t Length)
{
    std::size_t size = 1;
    if (Length >= 0x80)
        for (std::size_t rest = Length; rest != 0; rest >>= 8)
            ++size;
    return size;
}

// Tag, length field and contents together: 300 bytes of contents make 1 + 3 + 300 = 304. This has
// to agree with what PutHeader emits, because Write announces lengths computed here before the
// contents exist.
std::size_t ElementSize(std::size_t Length)
{
    return 1 + LengthSize(Length) + Length;
}

// Appends only the tag and the length. The caller must follow it with exactly Length bytes, or the
// elements around it no longer parse.
void PutHeader(Bytes& Out, std::uint8_t Tag, std::size_t Length)
{
    Out.push_back(Tag);
    if (Length < 0x80) {
        Out.push_back(static_cast<std::uint8_t>(Length));
        return;
    }
    const std::size_t count = LengthSize(Length) - 1;
    Out.push_back(static_cast<std::uint8_t>(0x80 | count));
    // Most significant byte first: for 300, count is 2 and the bytes after the tag are 82 01 2C.
    for (std::size_t i = count; i-- > 0;)
        Out.push_back(static_cast<std::uint8_t>(Length >> (8 * i)));
}

void Put(Bytes& Out, const std::uint8_t* Data, std::size_t Length)
{
    Out.insert(Out.end(), Data, Data + Length);
}

template <std::size_t N> void Put(Bytes& Out, const std::uint8_t (&Data)[N])
{
    Put(Out, Data, N);
}

void Put(Bytes& Out, const Bytes& Data)
{
    Put(Out, Data.data(), Data.size());
}

Bytes Element(std::uint8_t Tag, const Bytes& Content)
{
    Bytes out;
    // The exact final size is reserved, so the appends below do not reallocate.
    out.reserve(ElementSize(Content.size()));
    PutHeader(out, Tag, Content.size());
    Put(out, Content);
    return out;
}

// The order of the elements of a DER SET OF: by their encodings, a shorter one as if padded with
// zeros.
bool DerBefore(const Bytes& A, const Bytes& B)
{
    const std::size_t common = std::min(A.size(), B.size());
    const int order = std::memcmp(A.data(), B.data(), common);
    if (order != 0)
        return order < 0;
    const Bytes& longer = A.size() > B.size() ? A : B;
    const bool restIsZero = std::all_of(longer.begin() + static_cast<std::ptrdiff_t>(common), longer.end(),
        [](std::uint8_t Byte) { return Byte == 0; });
    // A is first only when it is the shorter and the rest of B is not all zeros. So 01 02 comes
    // before 01 02 05, while 01 02 and 01 02 00 count as equal. Equal inputs give false both ways,
    // which std::sort requires.
    return !restIsZero && B.size() > A.size();
}

void SortSetOf(std::vector<Bytes>& Elements)
{
    std::sort(Elements.begin(), Elements.end(), DerBefore);
}

// The signing time as X.509 and CMS write it: UTCTime from 1950 to 2049, GeneralizedTime else.
bool TimeElement(std::time_t Time, Bytes& Out)
{
    // The calendar by arithmetic: gmtime_r takes the C library's time zone lock, which the GUI
    // thread holds while it turns journal stamps into local time, and a signature would wait.
    using namespace std::chrono;
    const sys_seconds when { seconds(Time) };
    // floor rounds down even before 1970, so the time of day is never negative: -1 becomes
    // 23:59:59 on 1969-12-31.
    const sys_days day = floor<days>(when);
    const year_month_day date(day);
    const hh_mm_ss clock(when - day);
    const int year = static_cast<int>(date.year());
    // Four digits are all GeneralizedTime has for the year. The limit also keeps the text within
    // its buffer: 4 + 10 digits and the Z are 15 characters.
    if (year < 0 || year > 9999)
        return false;
    const bool shortYear = year >= 1950 && year < 2050;
    char text[16];
    char* next = text;
    const auto put = [&next](int Value, int Digits) {
        // Filled from the right, so small values get leading zeros: 7 in two digits is "07".
        for (int i = Digits - 1; i >= 0; --i, Value /= 10)
            next[i] = static_cast<char>('0' + Value % 10);
        next += Digits;
    };
    // 2031 is written as 31 and gives 13 characters in all; 2050 keeps its four digits and gives
    // 15.
    put(shortYear ? year % 100 : year, shortYear ? 2 : 4);
    for (const int part : { static_cast<int>(static_cast<unsigned>(date.month())),
             static_cast<int>(static_cast<unsigned>(date.day())), static_cast<int>(clock.hours().count()),
             static_cast<int>(clock.minutes().count()), static_cast<int>(clock.seconds().count()) })
        put(part, 2);
    *next++ = 'Z';
    const auto length = static_cast<std::size_t>(next - text);
    PutHeader(Out, shortYear ? UtcTime : GeneralizedTime, length);
    Put(Out, reinterpret_cast<const std::uint8_t*>(text), length);
    return true;
}

// One attribute: SEQUENCE { type, SET { value } }.
template <std::size_t N> Bytes Attribute(const std::uint8_t (&Type)[N], const Bytes& Value)
{
    // Value must already be a complete DER element, as its size becomes the length of the SET
    // without a further header.
    Bytes inner;
    Put(inner, Type);
    PutHeader(inner, Set, Value.size());
    Put(inner, Value);
    return Element(Sequence, inner);
}

template <typename T> bool Encode(const T* Object, int (*Encoder)(const T*, unsigned char**), Bytes& Der)
{
    // The first call, without a buffer, only measures. The second writes through cursor, which the
    // encoder moves forward, so Der keeps its own pointer to the start.
    const int length = Encoder(Object, nullptr);
    if (length <= 0)
        return false;
    Der.resize(static_cast<std::size_t>(length));
    unsigned char* cursor = Der.data();
    return Encoder(Object, &cursor) == length;
}

// This wrapper and the two after it have exactly the parameter types Encode takes, so the OpenSSL
// functions need not be declared that way themselves.
int EncodeName(const X509_NAME* Name, unsigned char** Out)
{
    return i2d_X509_NAME(Name, Out);
}

int EncodeSerial(const ASN1_INTEGER* Serial, unsigned char** Out)
{
    return i2d_ASN1_INTEGER(Serial, Out);
}

int EncodeCertificate(const X509* Certificate, unsigned char** Out)
{
    return i2d_X509(Certificate, Out);
}

// A context that signs Digest's digests with Key: ECDSA, or RSA with PKCS #1 v1.5 padding.
EvpPkeyCtxPtr SigningContext(EVP_PKEY* Key, const EVP_MD* Digest)
{
    EvpPkeyCtxPtr context(EVP_PKEY_CTX_new(Key, nullptr));
    // Initialising for signing has to come first, since the digest and padding are settings of
    // that operation. If a step fails the handle is emptied, and callers test for that.
    if (!context || EVP_PKEY_sign_init(context.get()) != 1
        || EVP_PKEY_CTX_set_signature_md(context.get(), Digest) != 1
        || (EVP_PKEY_get_base_id(Key) == EVP_PKEY_RSA
            && EVP_PKEY_CTX_set_rsa_padding(context.get(), RSA_PKCS1_PADDING) != 1))
        context.reset();
    return context;
}

// The unsigned attributes: the signature time stamp, when one is asked for and given. False when
// the stamper refuses the signature.
bool TimeStampAttributes(const SignatureStamper* Stamper, const Bytes& Signature, Bytes& Out)
{
    // Without a stamper Out stays empty, and Write then adds nothing for it.
    if (Stamper == nullptr)
        return true;
    Bytes token;
    // The stamp is made over the signature value, so this can run only after signing. Refused
    // makes the whole signature fail, while Unstamped lets it go on without the attribute.
    switch ((*Stamper)(Signature.data(), Signature.size(), token)) {
    case StampOutcome::Refused:
        return false;
    case StampOutcome::Stamped:
        Out = Element(ContextOne, Attribute(TimeStampTokenOid, token));
        break;
    case StampOutcome::Unstamped:
        break;
    }
    return true;
}

} // namespace

// Returns null when the key or certificate is absent, the key type is not handled or a part cannot
// be encoded, so a writer that exists has all its fixed parts ready.
std::unique_ptr<SignedDataWriter> SignedDataWriter::For(const KeyMaterial& Key)
{
    if (!Key.Key || !Key.Certificate)
        return nullptr;
    const EVP_MD* digest = SigningDigest(Key.Key.get());
    // RSA-PSS keys are turned away because the RSA branch below names plain RSA, and
    // SigningContext sets PKCS #1 v1.5 padding.
    if (digest == nullptr || IsRsaPssKey(Key.Key.get()))
        return nullptr;
    std::unique_ptr<SignedDataWriter> writer(new SignedDataWriter);
    writer->digest = digest;
    writer->digestSize = static_cast<std::size_t>(EVP_MD_get_size(digest));
    // A digest of 32 bytes selects 1 (SHA-256), 48 selects 2 (SHA-384) and any other size 3
    // (SHA-512).
    const std::uint8_t variant = writer->digestSize == 32 ? 1 : writer->digestSize == 48 ? 2 : 3;
    Put(writer->digestAlgorithm, ShaAlgorithm);
    writer->digestAlgorithm.back() = variant;
    switch (EVP_PKEY_get_base_id(Key.Key.get())) {
    case EVP_PKEY_EC:
        Put(writer->signatureAlgorithm, EcdsaShaAlgorithm);
        // The ECDSA identifiers are numbered one higher than those of the digests: SHA-384 has
        // variant 2, and ECDSA with SHA-384 ends in 3.
        writer->signatureAlgorithm.back() = variant + 1;
        break;
    case EVP_PKEY_RSA:
        // This identifier names no digest; the digestAlgorithm field of the SignerInfo carries
        // that.
        Put(writer->signatureAlgorithm, RsaAlgorithm);
        break;
    default:
        return nullptr;
    }
    Bytes essCertificate;
    if (!SigningCertificateV2(Key.Certificate.get(), essCertificate))
        return nullptr;
    writer->signingCertificate = Attribute(SigningCertificateV2Oid, essCertificate);
    Bytes dataType;
    Put(dataType, DataOid);
    writer->contentType = Attribute(ContentTypeOid, dataType);
    // Borrowed pointers, with no reference taken: the key must stay alive for as long as the
    // writer signs. The certificate and chain are kept for IsFor to compare, as their encodings
    // are copied below.
    writer->key = Key.Key.get();
    writer->certificate = Key.Certificate.get();
    writer->chain = Key.Chain.get();

    Bytes issuer;
    Bytes serial;
    if (!Encode<X509_NAME>(X509_get_issuer_name(Key.Certificate.get()), EncodeName, issuer)
        || !Encode<ASN1_INTEGER>(X509_get0_serialNumber(Key.Certificate.get()), EncodeSerial, serial)
        || serial.empty() || serial[0] != Integer)
        return nullptr;
    // The signer is identified by issuer name and serial number, in that order inside one
    // SEQUENCE.
    Bytes id = issuer;
    Put(id, serial);
    writer->signerId = Element(Sequence, id);

    // The key's certificate, then those of its chain, each once.
    std::vector<Bytes> certificates(1);
    if (!Encode<X509>(Key.Certificate.get(), EncodeCertificate, certificates[0]))
        return nullptr;
    // The chain may be absent. It may also contain the signer's own certificate, which the search
    // below keeps from being added twice.
    for (int i = 0; Key.Chain && i < sk_X509_num(Key.Chain.get()); ++i) {
        Bytes der;
        if (!Encode<X509>(sk_X509_value(Key.Chain.get(), i), EncodeCertificate, der))
            return nullptr;
        if (std::find(certificates.begin(), certificates.end(), der) == certificates.end())
            certificates.push_back(std::move(der));
    }
    // Sorting means the signer's certificate is not necessarily first; it is found through
    // signerId, not by position.
    SortSetOf(certificates);
    Bytes all;
    for (const Bytes& certificate : certificates)
        Put(all, certificate);
    // Stored with its [0] header, so Write can copy it in as it is.
    writer->certificates = Element(ContextZero, all);
    return writer;
}

// Compares addresses, not contents: the same key loaded a second time does not match, and needs a
// writer of its own.
bool SignedDataWriter::IsFor(const KeyMaterial& Key) const
{
    return key == Key.Key.get() && certificate == Key.Certificate.get() && chain == Key.Chain.get();
}

// What one SignedData is written from: the data and the choices of the call, and the signer's
// parts once the signature is made.
struct SignedDataWriter::Pieces {
    // Borrowed from the caller of Sign and copied only when Write puts it into the output, so
    // large data is not duplicated on the way.
    const std::uint8_t* Data = nullptr;
    std::size_t Length = 0;
    bool Detached = false;
    bool IncludeCertificates = false;
    Bytes SignedAttributes; // as signed (a SET), then as the SignerInfo holds them ([0])
    Bytes Signature;
    Bytes UnsignedAttributes; // [1] with the signature time stamp, or nothing
};

bool SignedDataWriter::Sign(const std::uint8_t* Data, std::size_t Length, bool Detached,
    bool IncludeCertificates, std::time_t Time, Bytes& Der, const SignatureStamper* Stamper) const
{
    // Gives EVP_Digest a valid address when there is no data, as Data may then be null. With
    // length 0 the byte is not read.
    static const std::uint8_t nothing = 0;
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> digestBytes {};
    unsigned int digestLength = 0;
    if (EVP_Digest(Length == 0 ? &nothing : Data, Length, digestBytes.data(), &digestLength, digest, nullptr)
            != 1
        || digestLength != digestSize)
        return false;

    Pieces pieces;
    pieces.Data = Data;
    pieces.Length = Length;
    pieces.Detached = Detached;
    pieces.IncludeCertificates = IncludeCertificates;
    // The order is fixed by what each step covers: the attributes hold the data's digest, the
    // signature covers the attributes, and the time stamp covers the signature. The first failure
    // ends the chain.
    if (!SignedAttributes(digestBytes.data(), Time, pieces.SignedAttributes)
        || !SignAttributes(pieces.SignedAttributes, pieces.Signature)
        || !TimeStampAttributes(Stamper, pieces.Signature, pieces.UnsignedAttributes))
        return false;
    // The SignerInfo holds the signed attributes as [0] IMPLICIT, not as the SET that was signed.
    pieces.SignedAttributes[0] = ContextZero;
    // Changing the tag replaced a single byte, so the length of the attributes still holds. It had
    // to wait until after signing, because the signature covers the form with the SET tag.
    return Write(pieces, Der);
}

bool SignedDataWriter::SignedAttributes(const std::uint8_t* DataDigest, std::time_t Time, Bytes& Out) const
{
    // The content-type and signing-certificate attributes are the key's own, encoded once; the
    // four are put in DER order by their pointers, without copies.
    Bytes time;
    if (!TimeElement(Time, time))
        return false;
    Bytes digestValue;
    PutHeader(digestValue, OctetString, digestSize);
    Put(digestValue, DataDigest, digestSize);
    const Bytes timeAttribute = Attribute(SigningTimeOid, time);
    const Bytes digestAttribute = Attribute(MessageDigestOid, digestValue);
    std::array<const Bytes*, 4> attributes { &contentType, &timeAttribute, &digestAttribute,
        &signingCertificate };
    // Only pointers move, so the two local attributes must live until they are copied into Out
    // below. The order depends on the encoded contents and cannot be fixed in advance.
    std::sort(attributes.begin(), attributes.end(),
        [](const Bytes* A, const Bytes* B) { return DerBefore(*A, *B); });
    std::size_t attributesLength = 0;
    for (const Bytes* attribute : attributes)
        attributesLength += attribute->size();
    Out.reserve(ElementSize(attributesLength));
    // Out must arrive empty: the header is appended, and Sign later replaces the first byte as the
    // tag.
    PutHeader(Out, Set, attributesLength);
    for (const Bytes* attribute : attributes)
        Put(Out, *attribute);
    return true;
}

// Digests the encoded attributes and signs that digest, so the data itself is covered only through
// the message-digest attribute.
bool SignedDataWriter::SignAttributes(const Bytes& Attributes, Bytes& Signature) const
{
    std::array<std::uint8_t, EVP_MAX_MD_SIZE> attributesDigest {};
    unsigned int digestLength = 0;
    if (EVP_Digest(
            Attributes.data(), Attributes.size(), attributesDigest.data(), &digestLength, digest, nullptr)
        != 1)
        return false;
    std::size_t signatureLength = 0;
    {
        // One context for all of the key's signatures: setting one up looks the algorithms up
        // in the provider's store each time.
        std::lock_guard lock(signingMutex);
        // Created by the first signature and kept for later ones. The lock spans creation and both
        // signing calls, as one context must not be used by two threads at once.
        if (!signing && !(signing = SigningContext(key, digest)))
            return false;
        // Without an output buffer this call reports the largest size a signature can have.
        if (EVP_PKEY_sign(signing.get(), nullptr, &signatureLength, attributesDigest.data(), digestSize) != 1)
            return false;
        Signature.resize(signatureLength);
        if (EVP_PKEY_sign(
                signing.get(), Signature.data(), &signatureLength, attributesDigest.data(), digestSize)
            != 1)
            return false;
    }
    // An ECDSA signature is often shorter than the maximum: for a P-256 key the first call reports
    // 72 bytes, and the result may have 70 or 71. The unused tail has to go before the size is
    // used in Write.
    Signature.resize(signatureLength);
    return true;
}

// DER puts each length before its contents, so the sizes are added up from the innermost structure
// outwards before a byte is written. Parts that already carry a header count with their plain
// size; the raw signature and data need ElementSize.
bool SignedDataWriter::Write(const Pieces& Parts, Bytes& Der) const
{
    // SignerInfo: version, sid, digestAlgorithm, [0] signedAttrs, signatureAlgorithm, signature.
    const std::size_t signerInfoLength = sizeof Version1 + signerId.size() + digestAlgorithm.size()
        + Parts.SignedAttributes.size() + signatureAlgorithm.size() + ElementSize(Parts.Signature.size())
        + Parts.UnsignedAttributes.size();
    // EncapsulatedContentInfo: the data type, and the data unless detached.
    const std::size_t contentLength = Parts.Detached ? 0 : ElementSize(ElementSize(Parts.Length));
    // For 300 bytes of attached data the OCTET STRING takes 304, the [0] around it 308, and with
    // the 11 bytes of the identifier this is 319.
    const std::size_t encapsulatedLength = sizeof DataOid + contentLength;
    const std::size_t digestAlgorithmsLength = ElementSize(digestAlgorithm.size());
    const std::size_t certificatesLength = Parts.IncludeCertificates ? certificates.size() : 0;
    // The nested ElementSize is the one SignerInfo SEQUENCE inside the signerInfos SET.
    const std::size_t signedDataLength = sizeof Version1 + digestAlgorithmsLength
        + ElementSize(encapsulatedLength) + certificatesLength + ElementSize(ElementSize(signerInfoLength));
    const std::size_t contentInfoLength = sizeof SignedDataOid + ElementSize(ElementSize(signedDataLength));

    Der.clear();
    Der.reserve(ElementSize(contentInfoLength));
    // From here on the fields must follow the sums above exactly; a field added in one place has
    // to be added in the other.
    PutHeader(Der, Sequence, contentInfoLength);
    Put(Der, SignedDataOid);
    PutHeader(Der, ContextZero, ElementSize(signedDataLength));
    PutHeader(Der, Sequence, signedDataLength);
    Put(Der, Version1);
    // The SET holds one algorithm, because there is one signer.
    PutHeader(Der, Set, digestAlgorithm.size());
    Put(Der, digestAlgorithm);
    PutHeader(Der, Sequence, encapsulatedLength);
    Put(Der, DataOid);
    // A detached signature leaves out the whole [0] element, not just its contents, which matches
    // the contentLength of 0.
    if (!Parts.Detached) {
        PutHeader(Der, ContextZero, ElementSize(Parts.Length));
        PutHeader(Der, OctetString, Parts.Length);
        Put(Der, Parts.Data, Parts.Length);
    }
    if (Parts.IncludeCertificates)
        Put(Der, certificates);
    PutHeader(Der, Set, ElementSize(signerInfoLength));
    PutHeader(Der, Sequence, signerInfoLength);
    Put(Der, Version1);
    Put(Der, signerId);
    Put(Der, digestAlgorithm);
    Put(Der, Parts.SignedAttributes);
    Put(Der, signatureAlgorithm);
    PutHeader(Der, OctetString, Parts.Signature.size());
    Put(Der, Parts.Signature);
    Put(Der, Parts.UnsignedAttributes);
    // Compares the total with the announced length, which catches sums and output that drifted
    // apart. On false, Der still holds the bytes written.
    return Der.size() == ElementSize(contentInfoLength);
}

} // namespace eusign
