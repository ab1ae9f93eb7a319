// Any bytes as a request file of the exchange folder: the command and password header lines and
// the data after them. The parts never reach beyond the file, the password fits the key's
// password buffer, and the data are what lies between the header and the closing two bytes.

#include "folder_exchange/FolderExchange.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    const QByteArray file
        = QByteArray::fromRawData(reinterpret_cast<const char*>(Data), static_cast<qsizetype>(Size));
    const auto request = FolderExchange::ParseRequest(file);
    if (!request)
        return 0;
    if (request->Command.size() > FolderExchange::HeaderLineBytes
        || request->Password.size() >= FolderExchange::HeaderLineBytes || request->Command.contains('\r')
        || request->Password.contains('\r'))
        std::abort();
    if (request->Data.size() + 2 > file.size() || !file.chopped(2).endsWith(request->Data))
        std::abort();
    return 0;
}
