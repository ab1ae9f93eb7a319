#pragma once

#include "platform/registry/RegFileFormat.h"

#include <QHash>
#include <QString>

#include <cstddef>
#include <optional>
#include <vector>

// The values of one key, in their stored order, found by name without regard to letter case (as
// the registry compares names). Finding, replacing, adding and removing a value each take constant
// time, so that a settings file of any size is read and written in time proportional to its size.
class RegValueTable {
public:
    RegValueTable() = default;
    explicit RegValueTable(std::vector<RegFileValue> Values);

    const RegFileValue* Find(const QString& Name) const;

    // Replaces the value of that name in its place, keeping the name's first spelling, or adds it at
    // the end. True when the stored content changed.
    bool Put(RegFileValue Value);

    // True when the value existed.
    bool Remove(const QString& Name);

    // Every value, in stored order.
    std::vector<RegFileValue> Values() const;
    std::size_t Size() const { return static_cast<std::size_t>(index.size()); }

    // The name as the registry compares it: every character in its case-folded form.
    static QString FoldedName(const QString& Name);

private:
    std::vector<std::optional<RegFileValue>> entries; // removed values leave an empty entry
    QHash<QString, std::size_t> index; // folded name -> entry
};
