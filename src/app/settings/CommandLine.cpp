#include "app/settings/CommandLine.h"

#include <optional>

namespace {

// A decimal number, or nothing.
std::optional<int> Decimal(const QString& Text)
{
    bool ok = false;
    const int value = Text.toInt(&ok, 10);
    return ok ? std::optional<int>(value) : std::nullopt;
}

// The type and device words after the mode word, if any.
void LocationWords(const CommandLine& Line, const QStringList& Words, QString& TypeWord, QString& DeviceWord)
{
    auto word = [&Words](int Index) { return Index < Words.size() ? Words[Index] : QString(); };
    if (Line.Endpoint && Words.size() > 2) {
        TypeWord = word(2);
        DeviceWord = word(3);
    } else if (Line.Shared && Words.size() > 2) {
        TypeWord = word(1);
        DeviceWord = word(2);
    } else if (Words.size() >= 2) {
        TypeWord = word(0);
        DeviceWord = word(1);
    }
}

void ParseLocation(CommandLine& Line, const QStringList& Words)
{
    QString typeWord;
    QString deviceWord;
    LocationWords(Line, Words, typeWord, deviceWord);
    int type = -1;
    int device = -1;
    if (typeWord == QLatin1String("FILE")) {
        type = 0;
        device = 0;
    } else {
        static const QStringList mediaWords = { QStringLiteral("FLOPPY"), QStringLiteral("USB"),
            QStringLiteral("DVD"), QStringLiteral("HDD"), QStringLiteral("TOKEN") };
        const qsizetype index = mediaWords.indexOf(typeWord);
        if (index >= 0) {
            type = static_cast<int>(index) + 1;
            device = Decimal(deviceWord).value_or(-1);
        }
    }
    if (device > 0)
        --device;
    if (type < 0 || type > 24 || device < 0 || device > 9999)
        return;

    Line.LocationFixed = true;
    Line.LocationEntry = type;
    if (type == 0)
        Line.KeyFile = deviceWord;
    Line.MediaType = type > 0 ? type - 1 : type;
    Line.Device = device;
    Line.Caption = typeWord == QLatin1String("FILE")
        ? QStringLiteral("Розташування ключа задано під час запуску")
        : QStringLiteral("Розташування ключа задано під час запуску (Type=%1 , Device=%2)")
              .arg(Line.MediaType)
              .arg(device);
}

} // namespace

CommandLine CommandLine::Parse(const QStringList& Words)
{
    CommandLine line;
    if (Words.isEmpty())
        return line;
    if (Words[0] == QLatin1String("HTTPSERVER")) {
        line.Endpoint = true;
        line.PortWord = Words.size() > 1 ? Words[1] : QString();
        const std::optional<int> port = Words.size() > 1 ? Decimal(Words[1]) : std::nullopt;
        line.ListenPort = port && *port >= 1 && *port <= 65535 ? *port : 80;
    } else if (Words[0] == QLatin1String("SHAREDMODE")) {
        line.Shared = true;
    }
    ParseLocation(line, Words);
    return line;
}
