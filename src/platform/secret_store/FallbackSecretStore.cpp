/*
 * Refuses to store a password, finds none on lookup, and reports a delete as done, since nothing
 * is kept here to delete.
 */
#include "platform/secret_store/FallbackSecretStore.h"

FallbackSecretStore::FallbackSecretStore(QString Reason)
    : reason(Reason.isEmpty() ? QStringLiteral("сховище паролів недоступне") : std::move(Reason))
{
}

bool FallbackSecretStore::StorePassword(int, const QString&)
{
    return false;
}

SecretLookup FallbackSecretStore::LookupPassword(int)
{
    return { SecretLookup::Status::NotFound, {} };
}

bool FallbackSecretStore::DeletePassword(int)
{
    return true;
}
