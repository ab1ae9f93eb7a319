#include "platform/registry/RegFileFormat.h"

#include "platform/codepage/Cp1251.h"
#include "platform/registry/RegValueTable.h"

#include <QStringDecoder>
#include <QStringList>

#include <algorithm>

namespace RegFileFormat {
namespace {

// Registry type numbers that have a form of their own in the file.
constexpr std::uint32_t RegSz = 1;
constexpr std::uint32_t RegBinary = 3;
constexpr std::uint32_t RegDword = 4;

constexpr const char* Regedit4Header = "REGEDIT4";

// No line of a hex list grows past this many characters before its trailing backslash.
constexpr qsizetype HexLineLimit = 79;

bool IsControl(QChar C)
{
    return C.unicode() < 0x20 || C.unicode() == 0x7F;
}

// Decodes the file's bytes to text. Sets Ansi for a "REGEDIT4" file in the 8-bit code page.
std::optional<QString> Decode(const QByteArray& File, bool& Ansi, QString& Error)
{
    Ansi = false;
    const auto byteAt = [&](qsizetype i) { return static_cast<unsigned char>(File[i]); };
    if (File.size() >= 2 && byteAt(0) == 0xFF && byteAt(1) == 0xFE) {
        if (File.size() % 2 != 0) {
            Error = QStringLiteral("файл у UTF-16 має непарну кількість байтів");
            return std::nullopt;
        }
        QString text;
        text.reserve((File.size() - 2) / 2);
        for (qsizetype i = 2; i < File.size(); i += 2)
            text += QChar(static_cast<char16_t>(byteAt(i) | (byteAt(i + 1) << 8)));
        return text;
    }
    if (File.size() >= 2 && byteAt(0) == 0xFE && byteAt(1) == 0xFF) {
        Error = QStringLiteral("UTF-16 зі старшим байтом першим не читається");
        return std::nullopt;
    }
    QByteArray body = File;
    if (body.startsWith("\xEF\xBB\xBF"))
        body.remove(0, 3);
    else if (body.trimmed().startsWith(Regedit4Header)) {
        // An old-style export: 8-bit text in the Windows code page.
        Ansi = true;
        const std::string utf8 = cp1251::ToUtf8(std::string_view(body.constData(), body.size()));
        return QString::fromStdString(utf8);
    }
    QStringDecoder decoder(QStringDecoder::Utf8);
    QString text = decoder.decode(body);
    if (decoder.hasError()) {
        Error = QStringLiteral("файл не є правильним текстом UTF-8");
        return std::nullopt;
    }
    return text;
}

// A quoted text starting at Text[Pos], which is '"'. Pos ends after the closing quote. The
// escapes are a doubled backslash and \" only; a backslash before any other character stands
// for itself.
std::optional<QString> ReadQuoted(const QString& Text, qsizetype& Pos)
{
    QString out;
    ++Pos;
    while (Pos < Text.size()) {
        const QChar c = Text[Pos++];
        if (c == u'"')
            return out;
        if (c == u'\\' && Pos < Text.size() && (Text[Pos] == u'\\' || Text[Pos] == u'"')) {
            out += Text[Pos++];
            continue;
        }
        out += c;
    }
    return std::nullopt;
}

bool OnlyBlanksFrom(const QString& Text, qsizetype Pos)
{
    return std::all_of(Text.begin() + Pos, Text.end(), [](QChar c) { return c.isSpace(); });
}

int HexDigitValue(QChar C)
{
    const char16_t c = C.unicode();
    if (c >= u'0' && c <= u'9')
        return c - u'0';
    if (c >= u'a' && c <= u'f')
        return c - u'a' + 10;
    if (c >= u'A' && c <= u'F')
        return c - u'A' + 10;
    return -1;
}

// One to MaxDigits hexadecimal digits and nothing else.
std::optional<std::uint32_t> ReadHexNumber(const QString& Digits, qsizetype MaxDigits = 8)
{
    if (Digits.isEmpty() || Digits.size() > MaxDigits)
        return std::nullopt;
    std::uint32_t value = 0;
    for (QChar c : Digits) {
        const int digit = HexDigitValue(c);
        if (digit < 0)
            return std::nullopt;
        value = (value << 4) | static_cast<std::uint32_t>(digit);
    }
    return value;
}

// "hex:..." or "hex(N):...", continuation lines already joined. Sets RawType.
std::optional<QByteArray> ReadHexList(const QString& Text, std::uint32_t& RawType)
{
    qsizetype pos = 3; // after "hex"
    RawType = RegBinary;
    if (pos < Text.size() && Text[pos] == u'(') {
        const qsizetype close = Text.indexOf(u')', pos);
        if (close < 0)
            return std::nullopt;
        const auto type = ReadHexNumber(Text.mid(pos + 1, close - pos - 1));
        if (!type)
            return std::nullopt;
        RawType = *type;
        pos = close + 1;
    }
    if (pos >= Text.size() || Text[pos] != u':')
        return std::nullopt;
    const QString list = Text.mid(pos + 1).trimmed();
    QByteArray bytes;
    if (list.isEmpty())
        return bytes;
    const QStringList items = list.split(u',');
    for (qsizetype i = 0; i < items.size(); ++i) {
        const QString item = items[i].trimmed();
        if (item.isEmpty() && i == items.size() - 1)
            break; // a comma after the last byte
        const auto byte = ReadHexNumber(item, 2);
        if (!byte)
            return std::nullopt;
        bytes += static_cast<char>(*byte);
    }
    return bytes;
}

// A stored text ends with its terminating zero (or zeros), which are not part of the value; the
// text is written back with one.
void ChopTerminatingZeros(QString& Text)
{
    while (Text.endsWith(QChar(u'\0')))
        Text.chop(1);
}

// A value given in hex form, typed by its registry type number.
RegFileValue ValueFromHex(std::uint32_t RawType, const QByteArray& Bytes, bool Ansi)
{
    RegFileValue value;
    value.Type = RegistryValueType::Other;
    value.RawType = RawType;
    value.Bytes = Bytes;
    if (RawType == RegBinary) {
        value.Type = RegistryValueType::Binary;
    } else if (RawType == RegDword && Bytes.size() == 4) {
        value.Type = RegistryValueType::Number;
        std::uint32_t n = 0;
        for (int i = 3; i >= 0; --i)
            n = (n << 8) | static_cast<unsigned char>(Bytes[i]);
        value.Number = static_cast<std::int32_t>(n);
    } else if (RawType == RegSz && Ansi) {
        value.Type = RegistryValueType::Text;
        const QByteArray text = Bytes.left(Bytes.indexOf('\0') < 0 ? Bytes.size() : Bytes.indexOf('\0'));
        value.Text = QString::fromStdString(cp1251::ToUtf8(std::string_view(text.constData(), text.size())));
    } else if (RawType == RegSz && Bytes.size() % 2 == 0) {
        value.Type = RegistryValueType::Text;
        for (qsizetype i = 0; i < Bytes.size(); i += 2)
            value.Text += QChar(static_cast<char16_t>(
                static_cast<unsigned char>(Bytes[i]) | (static_cast<unsigned char>(Bytes[i + 1]) << 8)));
        ChopTerminatingZeros(value.Text);
    }
    if (value.Type != RegistryValueType::Other) {
        value.RawType = 0;
        if (value.Type != RegistryValueType::Binary)
            value.Bytes.clear();
    }
    return value;
}

QString Quote(const QString& Text)
{
    QString out;
    out.reserve(Text.size() + 2);
    out += u'"';
    for (QChar c : Text) {
        if (c == u'\\' || c == u'"')
            out += u'\\';
        out += c;
    }
    out += u'"';
    return out;
}

// Prefix and the bytes as a hex list, wrapped as the editor wraps it. Written character by
// character into one string: settings are saved at every change, and a formatted number per byte
// made saving a long value slow.
QString HexLines(const QString& Line, const QByteArray& Bytes)
{
    static constexpr char16_t Digits[] = u"0123456789abcdef";
    QString out;
    out.reserve(Line.size() + Bytes.size() * 3 + Bytes.size() / 24 * 5 + 8);
    qsizetype lineLength = Line.size();
    out += Line;
    for (qsizetype i = 0; i < Bytes.size(); ++i) {
        if (lineLength + 3 > HexLineLimit) {
            out += QStringLiteral("\\\n  ");
            lineLength = 2;
        }
        const auto byte = static_cast<unsigned char>(Bytes[i]);
        out += QChar(Digits[byte >> 4]);
        out += QChar(Digits[byte & 0xF]);
        lineLength += 2;
        if (i + 1 < Bytes.size()) {
            out += u',';
            ++lineLength;
        }
    }
    out += u'\n';
    return out;
}

bool NeedsHexForm(const QString& Text)
{
    return std::any_of(Text.begin(), Text.end(), IsControl) || !QStringView(Text).isValidUtf16();
}

QByteArray Utf16LeWithZero(const QString& Text)
{
    QByteArray bytes;
    bytes.reserve((Text.size() + 1) * 2);
    for (QChar c : Text) {
        bytes += static_cast<char>(c.unicode() & 0xFF);
        bytes += static_cast<char>(c.unicode() >> 8);
    }
    bytes += '\0';
    bytes += '\0';
    return bytes;
}

// A value line's name ("@" is the empty one) and the data after its '='; false, with the reason
// in Problem, when the line is not of that form.
bool SplitValueLine(const QString& Line, QString& Name, QString& Data, QString& Problem)
{
    qsizetype pos = 0;
    if (Line.startsWith(u'@')) {
        pos = 1;
    } else if (Line.startsWith(u'"')) {
        auto name = ReadQuoted(Line, pos);
        if (!name) {
            Problem = QStringLiteral("не закрито назву значення");
            return false;
        }
        Name = *name;
    } else {
        Problem = QStringLiteral("рядок не є значенням");
        return false;
    }
    while (pos < Line.size() && Line[pos].isSpace())
        ++pos;
    if (pos >= Line.size() || Line[pos] != u'=') {
        Problem = QStringLiteral("після назви значення немає '='");
        return false;
    }
    ++pos;
    while (pos < Line.size() && Line[pos].isSpace())
        ++pos;
    Data = Line.mid(pos);
    return true;
}

bool IsHexList(const QString& Data)
{
    return Data.startsWith(QLatin1String("hex"), Qt::CaseInsensitive);
}

// A hex list goes on over the following lines while a line ends with a backslash: Data with those
// lines joined on, Index at the last line taken.
QString JoinContinuationLines(QString Data, const QStringList& Lines, qsizetype& Index)
{
    while (Data.endsWith(u'\\')) {
        Data.chop(1);
        if (Index + 1 >= Lines.size())
            break;
        Data += Lines[++Index].trimmed();
    }
    return Data;
}

// The value that Data (a hex list with its lines joined, a quoted text or a dword) gives, without
// its name; nothing, with the reason in Problem, when it is none of them or malformed.
std::optional<RegFileValue> ReadData(const QString& Data, bool Ansi, QString& Problem)
{
    RegFileValue value;
    if (IsHexList(Data)) {
        std::uint32_t rawType = 0;
        const auto bytes = ReadHexList(Data, rawType);
        if (!bytes) {
            Problem = QStringLiteral("неправильне шістнадцяткове значення");
            return std::nullopt;
        }
        return ValueFromHex(rawType, *bytes, Ansi);
    }
    if (Data.startsWith(u'"')) {
        qsizetype textPos = 0;
        auto textValue = ReadQuoted(Data, textPos);
        if (!textValue || !OnlyBlanksFrom(Data, textPos)) {
            Problem = QStringLiteral("неправильне текстове значення");
            return std::nullopt;
        }
        value.Type = RegistryValueType::Text;
        value.Text = *textValue;
        ChopTerminatingZeros(value.Text);
        return value;
    }
    if (Data.startsWith(QLatin1String("dword:"), Qt::CaseInsensitive)) {
        const auto number = ReadHexNumber(Data.mid(6).trimmed());
        if (!number) {
            Problem = QStringLiteral("неправильне числове значення");
            return std::nullopt;
        }
        value.Type = RegistryValueType::Number;
        value.Number = static_cast<std::int32_t>(*number);
        return value;
    }
    Problem = QStringLiteral("невідомий вид значення");
    return std::nullopt;
}

// Reads the lines of a decoded file in order: the header, section headings and values, keeping
// the values of one section.
class LineReader {
public:
    LineReader(const QStringList& Lines, const QString& Section, bool Ansi)
        : lines(Lines)
        , section(Section)
        , ansi(Ansi)
    {
    }

    // Reads the line at Index (a hex list's continuation lines too, Index ending on the last);
    // empty when it is good, else what is wrong with it.
    QString Read(qsizetype& Index)
    {
        const QString line = lines[Index].trimmed();
        if (line.isEmpty() || line.startsWith(u';'))
            return {};
        if (!headerSeen) {
            if (line != QLatin1String(Header) && line != QLatin1String(Regedit4Header))
                return QStringLiteral("немає заголовка файлу редактора реєстру");
            headerSeen = true;
            return {};
        }
        if (line.startsWith(u'['))
            return EnterSection(line);
        if (!anySection)
            return QStringLiteral("значення стоїть перед першим розділом");
        return ReadEntry(line, Index);
    }

    // The file has sections, but not the one asked for.
    bool OtherSectionsOnly() const { return anySection && !ourSection; }
    std::vector<RegFileValue> Values() const { return values.Values(); }

private:
    QString EnterSection(const QString& Line)
    {
        if (!Line.endsWith(u']'))
            return QStringLiteral("не закрито назву розділу");
        const QString name = Line.mid(1, Line.size() - 2);
        anySection = true;
        inOurSection = name.compare(section, Qt::CaseInsensitive) == 0;
        ourSection = ourSection || inOurSection;
        return {};
    }

    // A value, or an entry that deletes one, whose first line is Line (Lines[Index], trimmed).
    QString ReadEntry(const QString& Line, qsizetype& Index)
    {
        QString name;
        QString data;
        QString problem;
        if (!SplitValueLine(Line, name, data, problem))
            return problem;
        // An entry that deletes the value on import.
        if (data == u'-') {
            if (inOurSection)
                values.Remove(name);
            return {};
        }
        if (IsHexList(data))
            data = JoinContinuationLines(data, lines, Index);
        std::optional<RegFileValue> value = ReadData(data, ansi, problem);
        if (!value)
            return problem;
        value->Name = name;
        if (!inOurSection)
            return {};
        // The file is written in UTF-8, which cannot hold a lone surrogate of a UTF-16 export: such
        // a name would change with the next save.
        if (!QStringView(value->Name).isValidUtf16())
            return QStringLiteral("назва значення не є правильним текстом UTF-16");
        values.Put(std::move(*value));
        return {};
    }

    const QStringList& lines;
    const QString& section;
    const bool ansi;
    bool headerSeen = false;
    bool anySection = false;
    bool ourSection = false; // the section asked for has been seen
    bool inOurSection = false; // the lines being read are in it
    RegValueTable values;
};

} // namespace

std::optional<std::vector<RegFileValue>> Parse(const QByteArray& File, const QString& Section, QString& Error)
{
    bool ansi = false;
    const std::optional<QString> text = Decode(File, ansi, Error);
    if (!text)
        return std::nullopt;

    QStringList lines = text->split(u'\n');
    if (!lines.isEmpty() && lines.front().startsWith(QChar(0xFEFF)))
        lines.front().remove(0, 1);

    LineReader reader(lines, Section, ansi);
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const qsizetype first = i;
        if (const QString problem = reader.Read(i); !problem.isEmpty()) {
            Error = QStringLiteral("рядок %1: %2").arg(first + 1).arg(problem);
            return std::nullopt;
        }
    }
    if (reader.OtherSectionsOnly()) {
        Error = QStringLiteral("у файлі немає розділу [%1]").arg(Section);
        return std::nullopt;
    }
    return reader.Values();
}

QByteArray Write(const std::vector<RegFileValue>& Values, const QString& Section)
{
    QString out = QLatin1String(Header) + QStringLiteral("\n\n[") + Section + QStringLiteral("]\n");
    for (const RegFileValue& value : Values) {
        const QString name = value.Name.isEmpty() ? QStringLiteral("@") : Quote(value.Name);
        switch (value.Type) {
        case RegistryValueType::Text:
            if (NeedsHexForm(value.Text))
                out += HexLines(name + QStringLiteral("=hex(1):"), Utf16LeWithZero(value.Text));
            else
                out += name + u'=' + Quote(value.Text) + u'\n';
            break;
        case RegistryValueType::Number:
            out += name + QStringLiteral("=dword:")
                + QStringLiteral("%1").arg(static_cast<std::uint32_t>(value.Number), 8, 16, QChar(u'0'))
                + u'\n';
            break;
        case RegistryValueType::Binary:
            out += HexLines(name + QStringLiteral("=hex:"), value.Bytes);
            break;
        case RegistryValueType::Other:
            out += HexLines(name + QStringLiteral("=hex(%1):").arg(value.RawType, 0, 16), value.Bytes);
            break;
        }
    }
    out += u'\n';
    return out.toUtf8();
}

bool SameData(const RegFileValue& A, const RegFileValue& B)
{
    if (A.Type != B.Type)
        return false;
    switch (A.Type) {
    case RegistryValueType::Text:
        return A.Text == B.Text;
    case RegistryValueType::Number:
        return A.Number == B.Number;
    case RegistryValueType::Binary:
        return A.Bytes == B.Bytes;
    case RegistryValueType::Other:
        return A.RawType == B.RawType && A.Bytes == B.Bytes;
    }
    return false;
}

bool CanHoldName(const QString& Name)
{
    return std::none_of(Name.begin(), Name.end(), IsControl) && QStringView(Name).isValidUtf16();
}

} // namespace RegFileFormat
