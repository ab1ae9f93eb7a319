// Any bytes as a request file of the exchange folder: the command and password header lines and
// the data after them. The parts never reach beyond the file, the password fits the key's
// password buffer, a request counts only when the file ends with CR LF, and the data are what
// lies between the header and those two bytes. Read in part (a longer file), the last two bytes
// read are dropped instead.

#include "folder_exchange/FolderExchange.h"

#include <QByteArray>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    const QByteArray file
        = QByteArray::fromRawData(reinterpret_cast<const char*>(Data), static_cast<qsizetype>(Size));
    for (const bool wholeFile : { true, false }) {
        FolderExchange::Request request;
        const auto shape = FolderExchange::ParseRequest(file, request, wholeFile);
        if (shape == FolderExchange::RequestShape::Unfinished && (!wholeFile || file.endsWith("\r\n")))
            std::abort();
        if (shape != FolderExchange::RequestShape::Whole) {
            if (!request.Command.isEmpty() || !request.Password.isEmpty() || !request.Data.isEmpty())
                std::abort();
            continue;
        }
        if (wholeFile && !file.endsWith("\r\n"))
            std::abort();
        if (request.Command.size() > FolderExchange::HeaderLineBytes
            || request.Password.size() >= FolderExchange::HeaderLineBytes || request.Command.contains('\r')
            || request.Password.contains('\r'))
            std::abort();
        if (request.Data.size() + 2 > file.size() || !file.chopped(2).endsWith(request.Data))
            std::abort();
    }
    return 0;
}
