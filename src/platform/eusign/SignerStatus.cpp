/*
 * Keeps one signer status under a mutex and gives it out only for the same store build, at a time
 * from `from` up to but not including `until`. The key number that Find returns goes back into
 * Keep, which drops a result worked out before a Clear. NextValidityChange supplies a
 * certificate-based limit for how long a status can be kept.
 */
#include "platform/eusign/SignerStatus.h"

#include <algorithm>
#include <limits>

namespace eusign {

namespace {

std::time_t NextChange(X509* Certificate, std::time_t Now, std::time_t Next)
{
    for (const ASN1_TIME* time : { X509_get0_notBefore(Certificate), X509_get0_notAfter(Certificate) }) {
        struct tm fields { };
        if (time == nullptr || ASN1_TIME_to_tm(time, &fields) != 1)
            continue;
        const std::time_t seconds = timegm(&fields);
        if (seconds > Now)
            Next = std::min(Next, seconds);
    }
    return Next;
}

} // namespace

SignerStatusCache::Found SignerStatusCache::Find(std::uint64_t Build, std::time_t Now) const
{
    const std::lock_guard lock(mutex);
    if (!status || Build != build || Now < from || Now >= until)
        return { nullptr, key };
    return { status, key };
}

void SignerStatusCache::Keep(std::uint64_t Key, std::uint64_t Build, std::time_t Now, std::time_t Until,
    std::shared_ptr<const SignerStatus> Status)
{
    const std::lock_guard lock(mutex);
    // If Find returned 1 and Clear has since made it 2, this status belongs to the earlier key.
    if (Key != key)
        return;
    build = Build;
    from = Now;
    until = Until;
    status = std::move(Status);
}

void SignerStatusCache::Clear()
{
    const std::lock_guard lock(mutex);
    ++key;
    status.reset();
}

std::time_t SignerStatusCache::NextValidityChange(X509* Certificate, STACK_OF(X509) * Chain, std::time_t Now)
{
    std::time_t next = std::numeric_limits<std::time_t>::max();
    if (Certificate != nullptr)
        next = NextChange(Certificate, Now, next);
    for (int i = 0; Chain != nullptr && i < sk_X509_num(Chain); ++i)
        next = NextChange(sk_X509_value(Chain, i), Now, next);
    return next;
}

} // namespace eusign
