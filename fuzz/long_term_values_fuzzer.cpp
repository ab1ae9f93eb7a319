// Any bytes as a signature whose SignedData gets the long-term values: the revocation data it
// carries are read, the fuzzing CA's certificate, a CRL and an OCSP reply are added, and what
// comes out must read back with them in it, and take them again without change.

#include "RevocationFuzzing.h"
#include "platform/eusign/RevocationValues.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes caDer;
eusign::RevocationValues added;

Bytes ReadSeed(const std::string& Path)
{
    std::ifstream in(std::string(QUILLMARK_FUZZ_DIR) + "/seeds/" + Path, std::ios::binary);
    Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty())
        std::abort();
    return bytes;
}

bool Holds(const std::vector<Bytes>& Items, const Bytes& Item)
{
    return std::find(Items.begin(), Items.end(), Item) != Items.end();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    const eusign::X509Ptr ca(revocationfuzz::LoadCertificate("ca.pem"));
    if (!eusign::EncodeDer<X509>(ca.get(), i2d_X509, caDer))
        std::abort();
    added.Crls.push_back(ReadSeed("crl_fuzzer/listing.der"));
    added.OcspResponses.push_back(ReadSeed("ocsp_reply_fuzzer/good-delegated"));
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    eusign::RevocationValues carried;
    const bool readable = eusign::ReadRevocationValues(Data, Size, carried);

    Bytes edited(Data, Data + Size);
    if (!eusign::AddLongTermValues(edited, { caDer }, added)) {
        if (edited != Bytes(Data, Data + Size))
            std::abort(); // a refusal leaves the signature as it was
        return 0;
    }
    if (!readable)
        std::abort(); // what takes values could be read
    eusign::RevocationValues after;
    if (!eusign::ReadRevocationValues(edited.data(), edited.size(), after)
        || !Holds(after.Crls, added.Crls[0]) || !Holds(after.OcspResponses, added.OcspResponses[0]))
        std::abort();
    Bytes again = edited;
    if (!eusign::AddLongTermValues(again, { caDer }, added) || again != edited)
        std::abort();
    return 0;
}
