#include "platform/eusign/TrustStoreCache.h"

#include <openssl/x509.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace eusign {

namespace {

// Every change of a folder's entries, of a file in it, or of the folder itself.
constexpr std::uint32_t Changes = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM
    | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// A folder that cannot be watched is looked at no more often than this.
constexpr std::chrono::seconds LookInterval { 1 };

// The variables that the folders' names come from; the system's are read as OpenSSL reads them.
struct Variable {
    const char* Name;
    bool Secure;
};

const std::array<Variable, 6>& FolderVariables()
{
    static const std::array<Variable, 6> variables { { { TrustedCaVariable, false },
        { OrganisationTrustedCaVariable, false }, { "XDG_CONFIG_HOME", false }, { "HOME", false },
        { X509_get_default_cert_file_env(), true }, { X509_get_default_cert_dir_env(), true } } };
    return variables;
}

const char* ValueOf(const Variable& Of)
{
    return Of.Secure ? ::secure_getenv(Of.Name) : std::getenv(Of.Name);
}

// The folder's modification and change times in nanoseconds; false when it is no folder.
bool FolderTimes(const std::string& Path, std::int64_t& Modified, std::int64_t& Changed)
{
    struct stat info { };
    if (::stat(Path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
        return false;
    Modified = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    Changed = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    return true;
}

} // namespace

TrustStoreCache::~TrustStoreCache()
{
    StopWatching();
}

TrustStoreCache::Sources TrustStoreCache::SourcesNow()
{
    return { TrustedCaFolders(), SystemCaLocations() };
}

std::shared_ptr<const TrustStoreBuild> TrustStoreCache::Current()
{
    const std::lock_guard lock(mutex);
    bool build = !current;
    if (!build && EnvironmentChanged()) {
        const Sources now = SourcesNow();
        build = !(now == sources);
        if (!build)
            KeepEnvironment();
    }
    if (!build)
        build = FoldersChanged();
    if (!build)
        return current;

    KeepEnvironment();
    sources = SourcesNow();
    // Watched before they are read: a change while the store is built is seen by the next call.
    Watch();
    X509StorePtr store = BuildTrustStore(sources.Folders, sources.System);
    current = store ? std::make_shared<const TrustStoreBuild>(std::move(store), ++builds) : nullptr;
    return current;
}

void TrustStoreCache::Drop()
{
    const std::lock_guard lock(mutex);
    StopWatching();
    current.reset();
    environment.clear();
}

std::uint64_t TrustStoreCache::Builds() const
{
    const std::lock_guard lock(mutex);
    return builds;
}

void TrustStoreCache::KeepEnvironment()
{
    environment.clear();
    for (const Variable& variable : FolderVariables()) {
        const char* value = ValueOf(variable);
        environment.emplace_back(value != nullptr, value != nullptr ? value : "");
    }
}

bool TrustStoreCache::EnvironmentChanged() const
{
    const auto& variables = FolderVariables();
    if (environment.size() != variables.size())
        return true;
    for (std::size_t i = 0; i < variables.size(); ++i) {
        const char* value = ValueOf(variables[i]);
        if ((value != nullptr) != environment[i].first
            || (value != nullptr && environment[i].second != value))
            return true;
    }
    return false;
}

bool TrustStoreCache::FoldersChanged()
{
    bool changed = false;
    if (notify >= 0) {
        // What the events say does not matter: any of them means the store is read again.
        alignas(inotify_event) char events[4096];
        for (;;) {
            const ssize_t got = ::read(notify, events, sizeof events);
            if (got > 0) {
                changed = true;
                continue;
            }
            if (got < 0 && errno == EINTR)
                continue;
            if (got == 0 || errno != EAGAIN) {
                // The watch cannot be read: it is made anew with the next build.
                changed = true;
                StopWatching();
            }
            break;
        }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now - lastLook < LookInterval)
        return changed;
    bool looked = false;
    for (const Watched& folder : watched) {
        if (folder.Watch >= 0)
            continue;
        looked = true;
        std::int64_t modified = 0;
        std::int64_t changedTime = 0;
        const bool exists = FolderTimes(folder.Path, modified, changedTime);
        if (exists != folder.Existed
            || (exists && (modified != folder.Modified || changedTime != folder.Changed)))
            changed = true;
    }
    if (looked)
        lastLook = now;
    return changed;
}

void TrustStoreCache::Watch()
{
    StopWatching();
    notify = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    std::vector<std::string> paths = sources.Folders;
    paths.insert(paths.end(), sources.System.Folders.begin(), sources.System.Folders.end());
    if (!sources.System.File.empty()) {
        // The folder the file really is in: a link to it changes with it only if it is watched.
        std::error_code error;
        const fs::path file = fs::canonical(sources.System.File, error);
        paths.push_back((error ? fs::path(sources.System.File) : file).parent_path().string());
    }
    for (const std::string& path : paths) {
        if (path.empty())
            continue;
        Watched folder { path };
        folder.Existed = FolderTimes(path, folder.Modified, folder.Changed);
        if (folder.Existed && notify >= 0)
            folder.Watch = ::inotify_add_watch(notify, path.c_str(), Changes);
        watched.push_back(std::move(folder));
    }
    lastLook = std::chrono::steady_clock::now();
}

void TrustStoreCache::StopWatching()
{
    if (notify >= 0)
        ::close(notify);
    notify = -1;
    for (Watched& folder : watched)
        folder.Watch = -1;
}

} // namespace eusign
