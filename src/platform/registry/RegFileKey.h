#pragma once

#include "platform/registry/RegFileFormat.h"
#include "platform/registry/RegValueTable.h"
#include "platform/registry/RegistryKey.h"

#include <vector>

// A settings key kept in one file of the registry editor's text format (see RegFileFormat).
//
// The values are read when the key is opened and held in memory; Save writes them all, in their
// stored order: values read from the file keep their place, new ones follow in the order they were
// first written. Save writes nothing when no value changed since the last save.
class RegFileKey final : public RegistryKey {
public:
    RegFileKey(QString FilePath, QString Section, std::vector<RegFileValue> Values, QString KeptAside = {},
        QString Problem = {});

    bool ValueExists(const QString& Name) const override;
    std::optional<RegistryValueType> ValueType(const QString& Name) const override;
    QStringList ValueNames() const override;

    std::optional<QString> ReadText(const QString& Name) const override;
    std::optional<std::int32_t> ReadNumber(const QString& Name) const override;
    std::optional<QByteArray> ReadBinary(const QString& Name) const override;

    // False for a name holding control characters, which the file format cannot hold.
    bool WriteText(const QString& Name, const QString& Value) override;
    bool WriteNumber(const QString& Name, std::int32_t Value) override;
    bool WriteBinary(const QString& Name, const QByteArray& Value) override;
    bool DeleteValue(const QString& Name) override;

    bool Save() override;
    QString LastError() const override { return lastError; }
    QString KeptAsidePath() const override { return keptAside; }

    const QString& FilePath() const { return filePath; }

private:
    const RegFileValue* Find(const QString& Name) const;
    bool Put(RegFileValue Value);

    QString filePath;
    QString section;
    RegValueTable values;
    QString keptAside;
    QString lastError;
    bool changed = false;
};
