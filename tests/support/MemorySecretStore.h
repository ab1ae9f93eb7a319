/*
 * Keeps passwords in a map by slot and lets a test switch the store to unreachable, after which
 * storing, looking up and deleting fail and leave the map as it was.
 */
#pragma once

#include "platform/secret_store/SecretStore.h"

#include <map>

// A secret store in memory, that can be made unreachable.
class MemorySecretStore final : public SecretStore {
public:
    bool Reachable = true;
    std::map<int, QString> Passwords;
    int Writes = 0;

    bool IsReachable() override { return Reachable; }
    bool StorePassword(int Slot, const QString& Password) override
    {
        if (!Reachable)
            return false;
        ++Writes;
        Passwords[Slot] = Password;
        return true;
    }
    SecretLookup LookupPassword(int Slot) override
    {
        // Failed is kept apart from NotFound, so a caller can tell a locked store from an empty
        // slot.
        if (!Reachable)
            return { SecretLookup::Status::Failed, {} };
        auto it = Passwords.find(Slot);
        return it == Passwords.end() ? SecretLookup { SecretLookup::Status::NotFound, {} }
                                     : SecretLookup { SecretLookup::Status::Found, it->second };
    }
    bool DeletePassword(int Slot) override
    {
        if (!Reachable)
            return false;
        // Deletions count as writes as well, even when the slot held nothing.
        ++Writes;
        Passwords.erase(Slot);
        return true;
    }
    QString LastError() const override { return Reachable ? QString() : QStringLiteral("locked"); }
    void RequestUnlock() override { ++UnlockRequests; }
    int UnlockRequests = 0;
};
