/*
 * Serves typed reads and writes of settings from a table in memory and touches the disk only in
 * Save. The typed writers each build a whole RegFileValue and go through Put, which, like
 * DeleteValue, records in changed whether the table now differs from the file. Save relies on that
 * flag, so new code that alters the table must set it too.
 */
#include "platform/registry/RegFileKey.h"

#include "platform/registry/RegFileSystem.h"

#include <QFileInfo>

// Problem becomes the first lastError, so a key that starts empty because its file was unreadable
// can still say why.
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
    return values.Find(Name);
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
    for (const RegFileValue& value : values.Values())
        names << value.Name;
    return names;
}

std::optional<QString> RegFileKey::ReadText(const QString& Name) const
{
    const RegFileValue* value = Find(Name);
    // A value of another type reads as absent, with no conversion: a stored number gives nullopt
    // here although ValueExists is true.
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
    // The table's Put stands left of || because a changed flag that is already true would
    // otherwise short-circuit the call and lose the value.
    changed = values.Put(std::move(Value)) || changed;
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
    const bool removed = values.Remove(Name);
    changed = changed || removed;
    return removed;
}

bool RegFileKey::Save()
{
    // With nothing to write, lastError stays as it was, so an opening problem remains readable
    // until a real save succeeds.
    if (!changed)
        return true;
    QString error;
    if (!RegFileSystem::MakePrivateFolder(QFileInfo(filePath).absolutePath(), error)
        || !RegFileSystem::WriteFileAtomically(
            filePath, RegFileFormat::Write(values.Values(), section), error)) {
        // changed stays true here, so the next Save tries again.
        lastError = error;
        return false;
    }
    changed = false;
    lastError.clear();
    return true;
}
