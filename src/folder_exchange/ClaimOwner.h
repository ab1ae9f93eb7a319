#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Who left a file in the exchange folder while answering a request: the computer (a hash of its
// name), its boot (from the kernel's boot id), the process-id namespace, the process id and the
// process's start time. A program writes it into the names of the files it keeps there while it
// answers, so that another program, or this one after a restart, can tell whether their maker
// still runs: a process id alone may since belong to another process.
struct ClaimOwner {
    std::string Host; // 8 lower-case hex digits
    std::string Boot; // 12 lower-case hex digits
    std::uint64_t Namespace = 0;
    std::uint64_t Pid = 0;
    std::uint64_t Start = 0; // clock ticks after the boot
    auto operator<=>(const ClaimOwner&) const = default;

    // This process.
    static const ClaimOwner& Self();
    // "host.boot.namespace.pid.start", the numbers in decimal.
    std::string Text() const;
    // The owner written by Text, and nothing else: any other text is no owner.
    static std::optional<ClaimOwner> Parse(std::string_view Text);
    // True only when the owner is known to have ended: a process of an earlier boot of this
    // computer, or one whose process id no longer runs or now belongs to a later process. An owner
    // on another computer or in another process-id namespace cannot be checked and counts as
    // running, and so does this process.
    bool Ended() const;
};

// The name of a file a program keeps in the folder while it answers: a fixed prefix, the owner,
// "-" and an ending of its own (lower-case letters and digits) that ties a claimed request to its
// answer being written.
struct LeftoverName {
    ClaimOwner Owner;
    std::string Ending;

    std::string Text() const { return Owner.Text() + '-' + Ending; }
    // Name without its prefix: the owner and the ending, or nothing when it is not such a name.
    static std::optional<LeftoverName> Parse(std::string_view Name);
};

// The start time of a running process in clock ticks after the boot, from /proc; nothing when it
// cannot be read.
std::optional<std::uint64_t> ProcessStartTime(std::uint64_t Pid);
