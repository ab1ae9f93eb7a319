/*
 * Finds the deployment's ini file, copies its values into ServiceState and CompanyServers, and
 * words the message for a server without an address. ReadValues is where the keys are named:
 * LoadDeployment runs it on a real file, DeploymentKeys runs it on none just to learn which keys
 * it asks for. The credentials are stored still masked; DecodeMaskedHex and EncodeMaskedHex
 * convert between that form and plain text.
 */
#include "server_exchange/Deployment.h"

#include "core/EightBitText.h"
#include "core/ServiceState.h"
#include "platform/HeaderText.h"
#include "platform/codepage/Cp1251.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QSettings>

namespace deployment {
namespace {

// Characters beyond ASCII are refused before the cast, which would drop their upper byte: U+0141
// would become 0x41 and pass for the digit A.
int HexDigit(QChar C)
{
    return C.unicode() < 0x80 ? headertext::HexValue(static_cast<char>(C.unicode())) : -1;
}

} // namespace

// Two digits make one byte: "4F" gives 4 and 15, 4 << 4 | 15 = 79, which is then XORed with
// MaskByte. One character that is no hex digit makes the whole result a null string, not a partial
// one. With five characters 5 / 2 = 2 pairs are read and the fifth is not looked at.
QString DecodeMaskedHex(const QString& Masked)
{
    std::string bytes;
    const qsizetype pairs = Masked.size() / 2;
    for (qsizetype i = 0; i < pairs; ++i) {
        const int high = HexDigit(Masked.at(i * 2));
        const int low = HexDigit(Masked.at(i * 2 + 1));
        if (high < 0 || low < 0)
            return QString();
        bytes += static_cast<char>(((high << 4 | low) ^ MaskByte) & 0xFF);
    }
    return EightBitToText(bytes);
}

// XOR with the same byte undoes itself, so DecodeMaskedHex reverses this. Each byte is padded to
// two digits (10 becomes "0A"), as the decoder reads fixed pairs and would otherwise lose step.
QString EncodeMaskedHex(const QString& Text)
{
    QString masked;
    for (char byte : cp1251::FromUtf8(Text.toStdString()))
        masked += QStringLiteral("%1").arg(
            (static_cast<unsigned char>(byte) ^ MaskByte) & 0xFF, 2, 16, QLatin1Char('0'));
    return masked.toUpper();
}

// The order is the order of preference, and a file named by the environment variable is the only
// place. The /proc path is cut at its last slash, so /opt/app/program gives /opt/app.
QStringList DeploymentPlaces()
{
    const QString named = qEnvironmentVariable("QUILLMARK_DEPLOYMENT");
    if (!named.isEmpty())
        return { named };
    // Before the application object exists (--help), the executable's folder is read from /proc.
    const QString folder = QCoreApplication::instance() != nullptr
        ? QCoreApplication::applicationDirPath()
        : QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath().section(u'/', 0, -2);
    return { QDir(folder).filePath(QStringLiteral("deployment.ini")),
        QStringLiteral("/etc/quillmark/deployment.ini") };
}

QString FindDeploymentFile()
{
    const QStringList places = DeploymentPlaces();
    // Returned without a check that it exists: a mistyped name then fails to load instead of being
    // quietly replaced by a file from the usual places.
    if (!qEnvironmentVariable("QUILLMARK_DEPLOYMENT").isEmpty())
        return places.first();
    for (const QString& place : places)
        if (QFileInfo::exists(place))
            return place;
    return QString();
}

namespace {

// Reads the deployment's values by name and keeps the names asked for, so that the list of keys
// the program knows is the one this reading uses. Without a file every value is empty.
class Values {
public:
    explicit Values(QSettings* Ini)
        : ini(Ini)
    {
    }
    QVariant Value(const QString& Key)
    {
        // Noted even when there is no file, which is what DeploymentKeys relies on; each key is
        // listed once, in the order first asked.
        if (!asked.contains(Key))
            asked.append(Key);
        return ini != nullptr ? ini->value(Key) : QVariant();
    }
    // A text; QSettings reads an unquoted value with commas as a list, joined here with blanks.
    QString Text(const QString& Key)
    {
        // For example, an unquoted a,b arrives as a list of two and leaves as "a b".
        const QVariant value = Value(Key);
        return value.typeId() == QMetaType::QStringList ? value.toStringList().join(QLatin1Char(' '))
                                                        : value.toString();
    }
    // True only when the section has at least one key directly in it; a bare heading does not
    // count. The group must be closed again, or later lookups would be made inside it. The
    // section's name is not added to the keys asked for.
    bool HasSection(const QString& Section)
    {
        if (ini == nullptr)
            return false;
        ini->beginGroup(Section);
        const bool any = !ini->childKeys().isEmpty();
        ini->endGroup();
        return any;
    }
    const QStringList& Asked() const { return asked; }

private:
    QSettings* ini;
    QStringList asked;
};

// Ask for every key unconditionally: a key read only under some condition could be absent from
// DeploymentKeys. A key missing in the file overwrites its target with an empty value. Server
// numbers start at 1, so element 0 of the address arrays is not written, and the one developer
// address fills 1 to 3.
void ReadValues(Values& Ini, ServiceState& State, CompanyServers& Servers)
{
    for (int n = 1; n <= 3; ++n)
        Servers.Addresses[static_cast<std::size_t>(n)] = Ini.Text(QStringLiteral("servers/%1").arg(n));
    const QString dev = Ini.Text(QStringLiteral("servers/dev"));
    for (int n = 1; n <= 3; ++n)
        Servers.DeveloperAddresses[static_cast<std::size_t>(n)] = dev;
    Servers.UserMasked = Ini.Text(QStringLiteral("credentials/user"));
    Servers.PasswordMasked = Ini.Text(QStringLiteral("credentials/password"));
    Servers.CaFile = Ini.Text(QStringLiteral("tls/ca_file"));
    // The origins may be separated by blanks or commas, quoted or not.
    State.DeploymentAllowedOrigins = Ini.Text(QStringLiteral("endpoint/allowed_origins"))
                                         .replace(QLatin1Char(','), QLatin1Char(' '))
                                         .simplified()
                                         .split(QLatin1Char(' '), Qt::SkipEmptyParts);
    State.SignaturesDeployed = Ini.HasSection(QStringLiteral("signatures"));
    State.DeployedTsa = Ini.Text(QStringLiteral("signatures/tsa"));
    State.DeployedSignatureLevel = Ini.Text(QStringLiteral("signatures/level"));
    State.DeployedOnTsaFailure = Ini.Text(QStringLiteral("signatures/on_tsa_failure"));
    State.DeployedRevocation = Ini.Text(QStringLiteral("signatures/revocation"));
}

} // namespace

// On false neither State nor Servers has been changed. Readability is tested first because
// QSettings treats a file that does not exist as empty, not as an error.
bool LoadDeployment(const QString& File, ServiceState& State, CompanyServers& Servers)
{
    if (File.isEmpty() || !QFileInfo(File).isReadable())
        return false;
    QSettings ini(File, QSettings::IniFormat);
    if (ini.status() != QSettings::NoError)
        return false;
    Values values(&ini);
    ReadValues(values, State, Servers);
    // Set only after a successful read; MissingAddressText takes an empty File to mean that none
    // was loaded.
    Servers.File = File;
    return true;
}

QStringList DeploymentKeys()
{
    Values values(nullptr);
    ServiceState state;
    CompanyServers servers;
    ReadValues(values, state, servers);
    return values.Asked();
}

QString MissingAddressText(const CompanyServers& Servers, int ServerNumber)
{
    if (!Servers.File.isEmpty())
        return QStringLiteral("У файлі розгортання %1 не задано адресу сервера %2.")
            .arg(Servers.File)
            .arg(ServerNumber);
    // No file was loaded, so one that exists here was found but could not be read; the first such
    // place is named.
    for (const QString& place : Servers.Searched)
        if (QFileInfo::exists(place))
            return QStringLiteral("Файл розгортання %1 не читається: адреси серверів компанії не задано.")
                .arg(place);
    return QStringLiteral("Файл розгортання не знайдено, адреси серверів компанії не задано. Шукали: %1.")
        .arg(Servers.Searched.join(QStringLiteral(", ")));
}

} // namespace deployment
