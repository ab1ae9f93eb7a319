#pragma once

#include "platform/secret_store/SecretStore.h"

// The store used when no secret store is reachable: it keeps nothing, so the passwords stay in the
// settings file, scrambled, where only the file's owner can read them.
class FallbackSecretStore final : public SecretStore {
public:
    // Reason: why no secret store is reachable, for the journal.
    explicit FallbackSecretStore(QString Reason = {});

    bool IsReachable() override { return false; }
    bool StorePassword(int UserSlot, const QString& Password) override;
    SecretLookup LookupPassword(int UserSlot) override;
    bool DeletePassword(int UserSlot) override;
    QString LastError() const override { return reason; }

private:
    QString reason;
};
