#pragma once

#include "platform/eusign/TrustStore.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

// The trust store built once and again only when a folder it is read from changes: the trusted-CA
// folders and the system's CA folders. Folders that exist are watched with inotify, so that a
// certificate or CRL put into one counts from the next call on; a folder that does not exist, or
// that cannot be watched, has its modification time looked at, at most once a second. A call
// that finds nothing changed makes one system call (a read of the watch that finds nothing) and
// looks at no folder or file.
namespace eusign {

class TrustStoreCache {
public:
    TrustStoreCache() = default;
    ~TrustStoreCache();
    TrustStoreCache(const TrustStoreCache&) = delete;
    TrustStoreCache& operator=(const TrustStoreCache&) = delete;

    // The store as the folders are now; null when it cannot be built. Any thread may call it.
    std::shared_ptr<const TrustStoreBuild> Current();
    // Forgets the store and stops watching; the next call builds it again.
    void Drop();
    // How many times the store was built.
    std::uint64_t Builds() const;

private:
    struct Watched {
        std::string Path;
        int Watch = -1; // the inotify watch, or -1: the folder's times are looked at instead
        bool Existed = false;
        std::int64_t Modified = 0; // the folder's modification and change times (ns) when looked at
        std::int64_t Changed = 0;
    };

    // The folders the store is read from, as the environment names them.
    struct Sources {
        std::vector<std::string> Folders; // the trusted-CA folders
        SystemCaStore System;
        bool operator==(const Sources& Other) const
        {
            return Folders == Other.Folders && System.File == Other.System.File
                && System.Folders == Other.System.Folders;
        }
    };
    static Sources SourcesNow();

    bool EnvironmentChanged() const;
    void KeepEnvironment();
    bool FoldersChanged();
    void Watch();
    void StopWatching();

    mutable std::mutex mutex;
    std::shared_ptr<const TrustStoreBuild> current;
    // The variables that name the folders, as they were at the build (a null pointer: unset).
    std::vector<std::pair<bool, std::string>> environment;
    Sources sources;
    std::vector<Watched> watched;
    int notify = -1;
    std::chrono::steady_clock::time_point lastLook;
    std::uint64_t builds = 0;
};

} // namespace eusign
