#pragma once

#include "platform/registry/RegistryKey.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>
#include <vector>

// One value as held by the settings file.
struct RegFileValue {
    QString Name;
    RegistryValueType Type = RegistryValueType::Text;
    QString Text;
    std::int32_t Number = 0;
    QByteArray Bytes; // the data of a Binary value, or the raw data of an Other value
    std::uint32_t RawType = 0; // the registry type number of an Other value
};

// The text format of the Windows registry editor, for one key.
//
// Written: UTF-8 without byte order mark, LF line ends, the header
// "Windows Registry Editor Version 5.00", an empty line, the key's section and one line per value:
//   "name"="text"          text without control characters; \ and " are escaped as \\ and \"
//   "name"=hex(1):..       text with control characters (CR, LF, tab, ...): UTF-16LE with a
//                          terminating zero, as the editor writes any text value in hex form
//   "name"=dword:0000000a  32-bit number, eight lower-case hexadecimal digits
//   "name"=hex:0a,00,..    binary
//   "name"=hex(N):..       a value of another registry type, kept as it was read
// The empty name is written as @. Hex lists are wrapped as the editor does: ",\" at the end of a
// line and two blanks before the next, no line longer than 80 characters.
//
// Read: the same, and also what the editor exports: UTF-16LE with byte order mark and CR LF line
// ends; "REGEDIT4" files in the 8-bit code page (Windows-1251); comment lines starting with ";";
// values given as hex(1) (text), hex(4) (number) or hex(3) (binary); deleting entries ("=-")
// are skipped. Values of other sections are ignored. When a name comes twice, the last one counts.
namespace RegFileFormat {

constexpr const char* Header = "Windows Registry Editor Version 5.00";

// Values of the section named Section (e.g. "HKEY_CURRENT_USER\\Software\\Vesk\\User_Quillmark",
// letter case not considered), in file order. Null when the bytes are not a file of this format,
// or hold sections but not this one; Error then says why.
std::optional<std::vector<RegFileValue>> Parse(
    const QByteArray& File, const QString& Section, QString& Error);

// The file holding Values in section Section, in the order given.
QByteArray Write(const std::vector<RegFileValue>& Values, const QString& Section);

// Whether two values hold the same type and data (their names aside).
bool SameData(const RegFileValue& A, const RegFileValue& B);

// Whether a name can be written in this format (no control characters, valid UTF-16).
bool CanHoldName(const QString& Name);

} // namespace RegFileFormat
