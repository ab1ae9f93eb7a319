#include "platform/registry/RegFileKey.h"

#include "platform/registry/RegFileSystem.h"

#include <QFileInfo>

#include <algorithm>

namespace {

bool SameName(const QString& A, const QString& B)
{
    return A.compare(B, Qt::CaseInsensitive) == 0;
}

bool SameValue(const RegFileValue& A, const RegFileValue& B)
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

} // namespace

RegFileKey::RegFileKey(
    QString FilePath, QString Section, std::vector<RegFileValue> Values, QString KeptAside, QString Problem)
    : filePath(std::move(FilePath))
    , section(std::move(Section))
    , values(std::move(Values))
    , keptAside(std::move(KeptAside))
    , lastError(std::move(Problem))
{
}

const RegFileValue* RegFileKey::Find(const QString& Name) const
{
    auto it = std::find_if(
        values.begin(), values.end(), [&](const RegFileValue& v) { return SameName(v.Name, Name); });
    return it == values.end() ? nullptr : &*it;
}

bool RegFileKey::ValueExists(const QString& Name) const
{
    return Find(Name) != nullptr;
}

std::optional<RegistryValueType> RegFileKey::ValueType(const QString& Name) const
{
    const RegFileValue* value = Find(Name);
    return value ? std::optional(value->Type) : std::nullopt;
}

QStringList RegFileKey::ValueNames() const
{
    QStringList names;
    for (const RegFileValue& value : values)
        names << value.Name;
    return names;
}

std::optional<QString> RegFileKey::ReadText(const QString& Name) const
{
    const RegFileValue* value = Find(Name);
    return value && value->Type == RegistryValueType::Text ? std::optional(value->Text) : std::nullopt;
}

std::optional<std::int32_t> RegFileKey::ReadNumber(const QString& Name) const
{
    const RegFileValue* value = Find(Name);
    return value && value->Type == RegistryValueType::Number ? std::optional(value->Number) : std::nullopt;
}

std::optional<QByteArray> RegFileKey::ReadBinary(const QString& Name) const
{
    const RegFileValue* value = Find(Name);
    return value && value->Type == RegistryValueType::Binary ? std::optional(value->Bytes) : std::nullopt;
}

bool RegFileKey::Put(RegFileValue Value)
{
    if (!RegFileFormat::CanHoldName(Value.Name))
        return false;
    auto it = std::find_if(
        values.begin(), values.end(), [&](const RegFileValue& v) { return SameName(v.Name, Value.Name); });
    if (it == values.end()) {
        values.push_back(std::move(Value));
        changed = true;
    } else if (!SameValue(*it, Value)) {
        Value.Name = it->Name; // the first spelling stays
        *it = std::move(Value);
        changed = true;
    }
    return true;
}

bool RegFileKey::WriteText(const QString& Name, const QString& Value)
{
    RegFileValue value;
    value.Name = Name;
    value.Type = RegistryValueType::Text;
    value.Text = Value;
    return Put(std::move(value));
}

bool RegFileKey::WriteNumber(const QString& Name, std::int32_t Value)
{
    RegFileValue value;
    value.Name = Name;
    value.Type = RegistryValueType::Number;
    value.Number = Value;
    return Put(std::move(value));
}

bool RegFileKey::WriteBinary(const QString& Name, const QByteArray& Value)
{
    RegFileValue value;
    value.Name = Name;
    value.Type = RegistryValueType::Binary;
    value.Bytes = Value;
    return Put(std::move(value));
}

bool RegFileKey::DeleteValue(const QString& Name)
{
    const auto removed = std::erase_if(values, [&](const RegFileValue& v) { return SameName(v.Name, Name); });
    changed = changed || removed > 0;
    return removed > 0;
}

bool RegFileKey::Save()
{
    if (!changed)
        return true;
    QString error;
    if (!RegFileSystem::MakePrivateFolder(QFileInfo(filePath).absolutePath(), error)
        || !RegFileSystem::WriteFileAtomically(filePath, RegFileFormat::Write(values, section), error)) {
        lastError = error;
        return false;
    }
    changed = false;
    lastError.clear();
    return true;
}
