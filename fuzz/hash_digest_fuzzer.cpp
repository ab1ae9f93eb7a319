// The digest a caller sends to "SignHash" and "VerifyHash", as Latin-1 and as UTF-16 text: a digest
// that is taken has a length that names its algorithm, and is what its standard Base64 decodes to;
// a refusal always says why.

#include "signing/HashDigest.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstdlib>

namespace {

void Check(QStringView Text)
{
    QByteArray digest;
    QString refusal;
    if (hashdigest::Parse(Text, digest, refusal)) {
        if (!refusal.isEmpty() || hashdigest::AlgorithmName(digest.size()).isEmpty())
            std::abort();
        QString compact = Text.toString();
        compact.remove(QLatin1Char(' '))
            .remove(QLatin1Char('\t'))
            .remove(QLatin1Char('\r'))
            .remove(QLatin1Char('\n'));
        // Qt's strict decoder, on the text padded to whole groups.
        while (compact.size() % 4 != 0)
            compact += QLatin1Char('=');
        const auto decoded
            = QByteArray::fromBase64Encoding(compact.toLatin1(), QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded || *decoded != digest)
            std::abort();
        if (hashdigest::JournalName(digest).size() != 16)
            std::abort();
    } else if (refusal.isEmpty() || !digest.isEmpty()) {
        std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* Data, std::size_t Size)
{
    Check(QString::fromLatin1(reinterpret_cast<const char*>(Data), static_cast<qsizetype>(Size)));
    Check(QStringView(reinterpret_cast<const char16_t*>(Data), static_cast<qsizetype>(Size / 2)));
    return 0;
}
