// Any bytes as the settings file. What parses is written back and parsed again: the values must
// come back the same, in the same order, or saving the settings would change or lose them.

#include "platform/registry/RegFileFormat.h"

#include <QByteArray>
#include <QDebug>
#include <QString>

#include <cstdint>
#include <cstdlib>

namespace {
const QString Section = QStringLiteral("HKEY_CURRENT_USER\\Software\\Vesk\\User_Quillmark");
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    const QByteArray file
        = QByteArray::fromRawData(reinterpret_cast<const char*>(Data), static_cast<qsizetype>(Size));
    QString error;
    const auto values = RegFileFormat::Parse(file, Section, error);
    if (!values) {
        if (error.isEmpty())
            std::abort(); // a refusal always says why
        return 0;
    }
    const QByteArray written = RegFileFormat::Write(*values, Section);
    QString again;
    const auto reread = RegFileFormat::Parse(written, Section, again);
    if (!reread || reread->size() != values->size())
        std::abort();
    for (std::size_t i = 0; i < values->size(); ++i) {
        const RegFileValue& read = (*values)[i];
        if (read.Name != (*reread)[i].Name || !RegFileFormat::SameData(read, (*reread)[i])) {
            qWarning() << "changed on the way back:" << read.Name << read.Text << read.Number
                       << read.Bytes.toHex() << "as" << written;
            std::abort();
        }
    }
    return 0;
}
