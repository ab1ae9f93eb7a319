#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <optional>

// The kinds of stored values. Text, Number (32 bits) and Binary are the ones the program reads and
// writes. Other covers the registry types it never writes (expandable text, multiple texts, 64-bit
// numbers, ...) found in a file carried over from Windows: they are kept as they are, and every
// typed read treats them as absent.
enum class RegistryValueType { Text, Number, Binary, Other };

// One opened key of the settings store: named values, each of one type.
//
// Names are compared without regard to letter case, as the registry does; a value keeps the
// spelling it was first written with. The empty name is the key's default value.
//
// Reading asks for a type: a value stored with another type reads as absent (std::nullopt), while
// ValueExists and ValueType still see it. Writing a value of another type replaces it.
//
// Changes may be held in memory until Save (the settings file holds them; the Windows registry
// writes at once): call Save after a set of changes. A key is used by one thread at a time.
class RegistryKey {
public:
    virtual ~RegistryKey() = default;

    virtual bool ValueExists(const QString& Name) const = 0;
    virtual std::optional<RegistryValueType> ValueType(const QString& Name) const = 0;
    // Every value's name, in the order the values are stored.
    virtual QStringList ValueNames() const = 0;

    virtual std::optional<QString> ReadText(const QString& Name) const = 0;
    virtual std::optional<std::int32_t> ReadNumber(const QString& Name) const = 0;
    // The stored bytes as they are, of whatever length: a caller that expects a fixed size checks it.
    virtual std::optional<QByteArray> ReadBinary(const QString& Name) const = 0;

    // False when the store cannot hold a value of that name; nothing is changed then.
    virtual bool WriteText(const QString& Name, const QString& Value) = 0;
    virtual bool WriteNumber(const QString& Name, std::int32_t Value) = 0;
    virtual bool WriteBinary(const QString& Name, const QByteArray& Value) = 0;
    // True when the value existed.
    virtual bool DeleteValue(const QString& Name) = 0;

    // Makes the changes lasting. False when they could not be written; they are then still held
    // and a later Save tries again, and what was stored before is left as it was.
    virtual bool Save() = 0;

    // What went wrong last (a failed Save, or why a stored file could not be read), for the
    // journal; empty when nothing did.
    virtual QString LastError() const = 0;

    // When the stored key could not be read while it was opened, the place its content was moved
    // to, so that nothing is lost; the key then started empty. Empty otherwise.
    virtual QString KeptAsidePath() const = 0;
};
