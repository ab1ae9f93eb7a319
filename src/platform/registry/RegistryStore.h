#pragma once

#include "platform/registry/RegistryKey.h"

#include <QString>

#include <memory>

// The current user's settings store: keys under the user's hive (HKEY_CURRENT_USER), named by
// their path, such as "Software\\Vesk\\User_Quillmark". Doubled separators in a path count as one.
class RegistryStore {
public:
    virtual ~RegistryStore() = default;

    // Opens a key, creating it when it is missing and CanCreate is true. Null when the key cannot
    // be opened (it is missing and may not be created, or the system refuses access).
    virtual std::unique_ptr<RegistryKey> OpenKey(const QString& KeyPath, bool CanCreate) = 0;

    // Why the last OpenKey gave no key, for the journal; empty after one that opened its key.
    virtual QString LastError() const = 0;
};

// The current user's store on this platform.
std::unique_ptr<RegistryStore> CreateUserRegistryStore();
