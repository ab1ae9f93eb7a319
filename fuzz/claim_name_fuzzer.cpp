// Any bytes as the name of a file in the exchange folder, after the prefix of a claimed request or
// of an answer being made: what it says of the program that left it. A name is read only when it
// is exactly what that program writes, so reading and writing it again gives the same bytes, and
// asking whether its maker still runs never fails.

#include "folder_exchange/ClaimOwner.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    const std::string_view name(reinterpret_cast<const char*>(Data), Size);
    if (const auto leftover = LeftoverName::Parse(name)) {
        if (leftover->Text() != name)
            std::abort();
        (void)leftover->Owner.Ended();
    }
    if (const auto owner = ClaimOwner::Parse(name); owner && owner->Text() != name)
        std::abort();
    return 0;
}
