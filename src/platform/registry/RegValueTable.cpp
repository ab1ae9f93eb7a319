/*
 * Holds the values of a key in a vector that fixes their order, while a hash from folded name to
 * vector position answers lookups. Put, Find and Remove fold the name first, so "Port" and "PORT"
 * reach the same entry. A name is in the hash exactly while its entry is filled, and Remove
 * restores that match when it closes up gaps.
 */
#include "platform/registry/RegValueTable.h"

#include <algorithm>

RegValueTable::RegValueTable(std::vector<RegFileValue> Values)
{
    for (RegFileValue& value : Values)
        Put(std::move(value));
}

QString RegValueTable::FoldedName(const QString& Name)
{
    // ASCII names (the program's own) fold to lower case letter by letter.
    if (std::all_of(Name.cbegin(), Name.cend(), [](QChar C) { return C.unicode() < 0x80; })) {
        QString folded = Name;
        for (QChar& c : folded)
            if (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
                c = QChar(c.unicode() + ('a' - 'A'));
        return folded;
    }
    // Code point by code point, as QString::compare folds them when letter case is not considered.
    QList<uint> points = Name.toUcs4();
    for (uint& point : points)
        point = QChar::toCaseFolded(point);
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()), points.size());
}

// The pointer leads into the vector, so a later Put or Remove can leave it dangling.
const RegFileValue* RegValueTable::Find(const QString& Name) const
{
    const auto it = index.constFind(FoldedName(Name));
    return it == index.constEnd() ? nullptr : &*entries[*it];
}

bool RegValueTable::Put(RegFileValue Value)
{
    const QString folded = FoldedName(Value.Name);
    const auto it = index.constFind(folded);
    if (it == index.constEnd()) {
        // Taken before the append, so it is the position the new value is about to get.
        index.insert(folded, entries.size());
        entries.emplace_back(std::move(Value));
        return true;
    }
    RegFileValue& stored = *entries[*it];
    if (RegFileFormat::SameData(stored, Value))
        return false;
    Value.Name = stored.Name; // the first spelling stays
    stored = std::move(Value);
    return true;
}

bool RegValueTable::Remove(const QString& Name)
{
    const auto it = index.find(FoldedName(Name));
    if (it == index.end())
        return false;
    entries[*it].reset();
    index.erase(it);
    // Many removals leave many empty entries: close them up now and then, in one pass.
    if (entries.size() > 64 && static_cast<std::size_t>(index.size()) < entries.size() / 2) {
        // With 65 entries the limit is 32, so the pass runs once 31 or fewer values are left.
        std::vector<std::optional<RegFileValue>> kept;
        kept.reserve(static_cast<std::size_t>(index.size()));
        for (auto& entry : entries) {
            if (entry) {
                // Positions shift as gaps close, so each surviving name is pointed at its new
                // place.
                index[FoldedName(entry->Name)] = kept.size();
                kept.push_back(std::move(entry));
            }
        }
        entries = std::move(kept);
    }
    return true;
}

std::vector<RegFileValue> RegValueTable::Values() const
{
    std::vector<RegFileValue> values;
    values.reserve(static_cast<std::size_t>(index.size()));
    for (const auto& entry : entries) {
        if (entry)
            values.push_back(*entry);
    }
    return values;
}
