/*
 * Reads and extends the certificate and revocation sets of a CMS SignedData directly in its DER.
 * SplitSignedData cuts the structure into elements that point into the caller's buffer.
 * AddLongTermValues copies the two optional sets out, merges the new items in and builds a new
 * encoding around the other fields, after ReadRevocationValues has shown that the existing
 * revocation data can be read. The overloads for CMS_ContentInfo encode to DER and call the byte
 * versions; the adding one then parses the result back.
 */
#include "platform/eusign/RevocationValues.h"

#include <algorithm>
#include <optional>

namespace eusign {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t SequenceTag = 0x30;
constexpr std::uint8_t SetTag = 0x31;
constexpr std::uint8_t IntegerTag = 0x02;
constexpr std::uint8_t ObjectIdTag = 0x06;
constexpr std::uint8_t CertificatesTag = 0xA0; // [0] IMPLICIT CertificateSet
constexpr std::uint8_t CrlsTag = 0xA1; // [1] IMPLICIT RevocationInfoChoices
// The same byte as CrlsTag, told apart by depth: CrlsTag marks a field of SignedData, this one
// marks a single item inside that field.
constexpr std::uint8_t OtherRevocationTag = 0xA1; // [1] IMPLICIT OtherRevocationInfoFormat
constexpr std::uint8_t ExplicitContentTag = 0xA0;

// 1.2.840.113549.1.7.2 and 1.3.6.1.5.5.7.16.2, as their DER contents.
const Bytes SignedDataOid { 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02 };
const Bytes OcspFormatOid { 0x2B, 0x06, 0x01, 0x05, 0x05, 0x07, 0x10, 0x02 };

// One element of DER: its tag (one byte), where it starts, and its contents.
struct Element {
    std::uint8_t Tag = 0;
    // Start and Content borrow from the buffer that was read, so an Element must not be used after
    // that buffer is freed or reallocated. Whole makes an independent copy.
    const std::uint8_t* Start = nullptr;
    std::size_t Size = 0; // the whole element
    const std::uint8_t* Content = nullptr;
    std::size_t ContentSize = 0;

    Bytes Whole() const { return Bytes(Start, Start + Size); }
};

// The element at the start of [Data, Data + Size): definite lengths only, one-byte tags.
std::optional<Element> ReadElement(const std::uint8_t* Data, std::size_t Size)
{
    // Two bytes are the least an element can have, a tag and a length. Five low tag bits all set
    // announce a tag of several bytes.
    if (Size < 2 || (Data[0] & 0x1F) == 0x1F)
        return std::nullopt;
    Element element;
    element.Tag = Data[0];
    element.Start = Data;
    std::size_t header = 2;
    std::size_t length = Data[1];
    if ((length & 0x80) != 0) {
        const std::size_t count = length & 0x7F;
        if (count == 0 || count > 4 || Size < 2 + count)
            return std::nullopt; // indefinite, or longer than any signature we take
        length = 0;
        // The length is big-endian: for 82 01 2C, count is 2, length becomes 0x012C = 300 and the
        // header grows to 4 bytes.
        for (std::size_t i = 0; i < count; ++i)
            length = (length << 8) | Data[2 + i];
        header += count;
    }
    // The header is known to fit by now, so the subtraction cannot wrap, whereas adding a large
    // length to the header could on a 32-bit size_t.
    if (length > Size - header)
        return std::nullopt;
    element.Content = Data + header;
    element.ContentSize = length;
    element.Size = header + length;
    return element;
}

// Every element of Contents, or nothing when they do not fill it exactly.
std::optional<std::vector<Element>> ReadElements(const std::uint8_t* Contents, std::size_t Size)
{
    std::vector<Element> elements;
    std::size_t at = 0;
    while (at < Size) {
        const std::optional<Element> element = ReadElement(Contents + at, Size - at);
        if (!element)
            return std::nullopt;
        elements.push_back(*element);
        // An element that was read is at least two bytes long, so the loop always advances. Empty
        // contents give an empty list, not a failure.
        at += element->Size;
    }
    return elements;
}

// Lengths below 128 take one byte. Longer ones take a count byte and then the fewest big-endian
// digits that hold them, as DER demands: 300 is written as 82 01 2C.
void AppendLength(Bytes& Out, std::size_t Length)
{
    if (Length < 0x80) {
        Out.push_back(static_cast<std::uint8_t>(Length));
        return;
    }
    Bytes digits;
    for (std::size_t rest = Length; rest != 0; rest >>= 8)
        digits.insert(digits.begin(), static_cast<std::uint8_t>(rest & 0xFF));
    Out.push_back(static_cast<std::uint8_t>(0x80 | digits.size()));
    Out.insert(Out.end(), digits.begin(), digits.end());
}

Bytes Encode(std::uint8_t Tag, const Bytes& Contents)
{
    Bytes out { Tag };
    AppendLength(out, Contents.size());
    out.insert(out.end(), Contents.begin(), Contents.end());
    return out;
}

// A SET OF in DER: its elements in the order of their encodings.
Bytes EncodeSet(std::uint8_t Tag, std::vector<Bytes> Items)
{
    // Plain lexicographic order is enough here because the items are complete DER elements: the
    // tag and length fix where each ends, so one cannot be a proper prefix of another.
    std::sort(Items.begin(), Items.end());
    Bytes contents;
    for (const Bytes& item : Items)
        contents.insert(contents.end(), item.begin(), item.end());
    return Encode(Tag, contents);
}

// The parts of a SignedData ContentInfo.
struct SignedDataParts {
    std::vector<Element> Fields; // version, digestAlgorithms, encapContentInfo, [0], [1], signerInfos
    std::optional<Element> Certificates;
    std::optional<Element> Crls;
};

// Accepts only a ContentInfo that fills the buffer exactly and names signed data as its type. The
// returned elements still point into Der, so the caller must keep that buffer unchanged while
// using them.
std::optional<SignedDataParts> SplitSignedData(const std::uint8_t* Der, std::size_t Length)
{
    const std::optional<Element> contentInfo = ReadElement(Der, Length);
    if (!contentInfo || contentInfo->Tag != SequenceTag || contentInfo->Size != Length)
        return std::nullopt;
    const auto outer = ReadElements(contentInfo->Content, contentInfo->ContentSize);
    if (!outer || outer->size() != 2 || (*outer)[0].Tag != ObjectIdTag
        || Bytes((*outer)[0].Content, (*outer)[0].Content + (*outer)[0].ContentSize) != SignedDataOid
        || (*outer)[1].Tag != ExplicitContentTag)
        return std::nullopt;
    const auto explicitContent = ReadElements((*outer)[1].Content, (*outer)[1].ContentSize);
    if (!explicitContent || explicitContent->size() != 1 || (*explicitContent)[0].Tag != SequenceTag)
        return std::nullopt;
    const Element& signedData = (*explicitContent)[0];
    auto fields = ReadElements(signedData.Content, signedData.ContentSize);
    // Four fields are mandatory and two optional, hence four to six. The last has to be a SET, the
    // signerInfos.
    if (!fields || fields->size() < 4 || fields->size() > 6 || (*fields)[0].Tag != IntegerTag
        || (*fields)[1].Tag != SetTag || (*fields)[2].Tag != SequenceTag || fields->back().Tag != SetTag)
        return std::nullopt;
    SignedDataParts parts;
    // Between encapContentInfo and signerInfos: [0] certificates, then [1] crls, each optional.
    std::size_t next = 3;
    // The bound keeps the last field out of the optional ones, so signerInfos is not taken for a
    // set of certificates or CRLs.
    if (next < fields->size() - 1 && (*fields)[next].Tag == CertificatesTag)
        parts.Certificates = (*fields)[next++];
    if (next < fields->size() - 1 && (*fields)[next].Tag == CrlsTag)
        parts.Crls = (*fields)[next++];
    // Fields in the wrong order, repeated or with another tag leave next short of the last field,
    // and the structure is refused.
    if (next != fields->size() - 1)
        return std::nullopt;
    parts.Fields = std::move(*fields);
    return parts;
}

// Copies the members of a set, each with its own header. An absent set gives an empty list, while
// an unreadable one gives nullopt, so callers can tell the two apart.
std::optional<std::vector<Bytes>> Items(const std::optional<Element>& Set)
{
    std::vector<Bytes> items;
    if (!Set)
        return items;
    const auto elements = ReadElements(Set->Content, Set->ContentSize);
    if (!elements)
        return std::nullopt;
    for (const Element& element : *elements)
        items.push_back(element.Whole());
    return items;
}

// Looks at the outer tag and length only: bytes after the element are refused, but its contents
// are not parsed.
bool IsOneElement(const Bytes& Der, std::uint8_t Tag)
{
    const std::optional<Element> element = ReadElement(Der.data(), Der.size());
    return element && element->Tag == Tag && element->Size == Der.size();
}

// Duplicates are found by comparing whole encodings, which also drops repeats within the items
// being added.
void AddMissing(std::vector<Bytes>& Items, const Bytes& Item)
{
    if (std::find(Items.begin(), Items.end(), Item) == Items.end())
        Items.push_back(Item);
}

// The [1] tag replaces the SEQUENCE tag of the structure, so the identifier and the response
// follow directly inside it.
Bytes OcspRevocationInfo(const Bytes& Response)
{
    Bytes contents = Encode(ObjectIdTag, OcspFormatOid);
    contents.insert(contents.end(), Response.begin(), Response.end());
    return Encode(OtherRevocationTag, contents);
}

} // namespace

bool AddLongTermValues(std::vector<std::uint8_t>& Der,
    const std::vector<std::vector<std::uint8_t>>& Certificates, const RevocationValues& Values)
{
    // Revocation data that cannot be read (another format's item that is not an identifier and
    // its value) is not carried on: the result must read back as what it holds.
    RevocationValues carried;
    if (!ReadRevocationValues(Der.data(), Der.size(), carried))
        return false;
    // These parts point into Der, so Der must not be modified until the new encoding is complete.
    // This also leaves it intact on each failing return.
    const std::optional<SignedDataParts> parts = SplitSignedData(Der.data(), Der.size());
    if (!parts)
        return false;
    std::optional<std::vector<Bytes>> certificates = Items(parts->Certificates);
    std::optional<std::vector<Bytes>> crls = Items(parts->Crls);
    if (!certificates || !crls)
        return false;
    for (const Bytes& certificate : Certificates) {
        if (!IsOneElement(certificate, SequenceTag))
            return false;
        AddMissing(*certificates, certificate);
    }
    for (const Bytes& crl : Values.Crls) {
        if (!IsOneElement(crl, SequenceTag))
            return false;
        AddMissing(*crls, crl);
    }
    for (const Bytes& response : Values.OcspResponses) {
        if (!IsOneElement(response, SequenceTag))
            return false;
        AddMissing(*crls, OcspRevocationInfo(response));
    }
    // Items that were already in the set count as well as those just added. Calling front is fine
    // because each item has at least a tag and a length.
    const bool otherFormats = std::any_of(
        crls->begin(), crls->end(), [](const Bytes& Item) { return Item.front() == OtherRevocationTag; });

    Bytes signedData;
    const auto append
        = [&signedData](const Bytes& Part) { signedData.insert(signedData.end(), Part.begin(), Part.end()); };
    // The three bytes are INTEGER 5. Without another revocation format the existing version is
    // copied as it was.
    append(otherFormats ? Bytes { IntegerTag, 0x01, 0x05 } : parts->Fields[0].Whole());
    append(parts->Fields[1].Whole());
    append(parts->Fields[2].Whole());
    // An empty set is left out altogether, since the field is optional. A set that is present gets
    // sorted anew, even if nothing was added to it.
    if (!certificates->empty())
        append(EncodeSet(CertificatesTag, *certificates));
    if (!crls->empty())
        append(EncodeSet(CrlsTag, *crls));
    // The signerInfos are copied byte for byte, which keeps the signatures and the attributes they
    // cover unchanged.
    append(parts->Fields.back().Whole());

    Bytes contentInfo = Encode(ObjectIdTag, SignedDataOid);
    const Bytes explicitContent = Encode(ExplicitContentTag, Encode(SequenceTag, signedData));
    contentInfo.insert(contentInfo.end(), explicitContent.begin(), explicitContent.end());
    Der = Encode(SequenceTag, contentInfo);
    return true;
}

bool AddLongTermValues(
    CmsPtr& Cms, const std::vector<std::vector<std::uint8_t>>& Certificates, const RevocationValues& Values)
{
    Bytes der;
    if (!Cms || !EncodeDer<CMS_ContentInfo>(Cms.get(), i2d_CMS_ContentInfo, der)
        || !AddLongTermValues(der, Certificates, Values))
        return false;
    // The parser advances the pointer it is given, so it gets a separate cursor. Cms is replaced
    // only once the edited bytes have parsed, and keeps its old value on failure.
    const unsigned char* cursor = der.data();
    CmsPtr edited(d2i_CMS_ContentInfo(nullptr, &cursor, static_cast<long>(der.size())));
    if (!edited)
        return false;
    Cms = std::move(edited);
    return true;
}

// Appends to Values without clearing it, so a caller wanting only this signature's values passes
// an empty one. When a later item is malformed, the items read before it stay in Values although
// the result is false.
bool ReadRevocationValues(const std::uint8_t* Der, std::size_t Length, RevocationValues& Values)
{
    const std::optional<SignedDataParts> parts = SplitSignedData(Der, Length);
    if (!parts)
        return false;
    // Having no revocation data is a success that adds nothing.
    if (!parts->Crls)
        return true;
    const auto choices = ReadElements(parts->Crls->Content, parts->Crls->ContentSize);
    if (!choices)
        return false;
    for (const Element& choice : *choices) {
        if (choice.Tag == SequenceTag) {
            Values.Crls.push_back(choice.Whole());
            continue;
        }
        if (choice.Tag != OtherRevocationTag)
            continue;
        const auto format = ReadElements(choice.Content, choice.ContentSize);
        // An item in another format must still be an identifier and one value, even if its
        // identifier is then passed over.
        if (!format || format->size() != 2 || (*format)[0].Tag != ObjectIdTag)
            return false;
        const Element& oid = (*format)[0];
        if (Bytes(oid.Content, oid.Content + oid.ContentSize) == OcspFormatOid)
            Values.OcspResponses.push_back((*format)[1].Whole());
    }
    return true;
}

bool ReadRevocationValues(CMS_ContentInfo* Cms, RevocationValues& Values)
{
    Bytes der;
    return Cms != nullptr && EncodeDer<CMS_ContentInfo>(Cms, i2d_CMS_ContentInfo, der)
        && ReadRevocationValues(der.data(), der.size(), Values);
}

} // namespace eusign
