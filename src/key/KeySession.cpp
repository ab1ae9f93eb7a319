/*
 * Keeps the library's running state and the key password for the reads, and provides the lock that
 * runs share. SigningMutex holds its inner mutex only while it looks at or changes owner and
 * depth; that pair is the real lock, so it can be dropped and restored whole. WaitWithoutLock
 * relies on this to let other threads work during a wait.
 */
#include "key/KeySession.h"

#include "platform/SignatureLibrary.h"

#include <algorithm>
#include <cstring>
#include <mutex>

KeySession::KeySession(SignatureLibrary& Library)
    : library(Library)
{
}

void SigningMutex::lock()
{
    std::unique_lock guard(mutex);
    const std::thread::id self = std::this_thread::get_id();
    // Without this branch a thread taking the lock again would wait for itself forever.
    if (depth > 0 && owner == self) {
        ++depth;
        return;
    }
    freed.wait(guard, [this] { return depth == 0; });
    owner = self;
    depth = 1;
}

bool SigningMutex::try_lock()
{
    const std::lock_guard guard(mutex);
    const std::thread::id self = std::this_thread::get_id();
    if (depth > 0 && owner != self)
        return false;
    owner = self;
    ++depth;
    return true;
}

void SigningMutex::unlock()
{
    {
        const std::lock_guard guard(mutex);
        // At depth 2 the first unlock leaves 1 and keeps the owner; the second frees the lock.
        if (--depth > 0)
            return;
        owner = std::thread::id();
    }
    freed.notify_one();
}

int SigningMutex::HeldByThisThread()
{
    const std::lock_guard guard(mutex);
    return depth > 0 && owner == std::this_thread::get_id() ? depth : 0;
}

void SigningMutex::ReleaseAll(int Depth)
{
    if (Depth <= 0)
        return;
    {
        const std::lock_guard guard(mutex);
        depth = 0;
        owner = std::thread::id();
    }
    freed.notify_one();
}

void SigningMutex::TakeBack(int Depth)
{
    if (Depth <= 0)
        return;
    std::unique_lock guard(mutex);
    freed.wait(guard, [this] { return depth == 0; });
    owner = std::this_thread::get_id();
    depth = Depth;
}

std::unique_lock<SigningMutex> KeySession::Lock()
{
    return std::unique_lock(mutex);
}

std::unique_lock<SigningMutex> KeySession::TryLock()
{
    return std::unique_lock(mutex, std::try_to_lock);
}

void KeySession::WaitWithoutLock(const std::function<void()>& Wait)
{
    // Taken back however the wait ends: the run's guards let go of it as they unwind.
    struct Held {
        SigningMutex& Mutex;
        int Depth;
        ~Held() { Mutex.TakeBack(Depth); }
    };
    const Held held { mutex, mutex.HeldByThisThread() };
    // At depth 0, when the caller holds nothing, both this and TakeBack do nothing.
    mutex.ReleaseAll(held.Depth);
    Wait();
}

bool KeySession::Started()
{
    return library.EUIsInitialized() != 0;
}

bool KeySession::Start()
{
    if (Started())
        return true;
    LastLibraryResult = library.EUInitialize();
    // Success is judged by asking the library again, not by the code.
    return Started();
}

void KeySession::Finalize()
{
    library.EUFinalize();
}

void KeySession::SetKeyPassword(const char* Bytes, std::size_t Length)
{
    // Clearing first removes the tail of a longer earlier password and keeps the last byte zero.
    ClearKeyPasswordBuffer();
    std::memcpy(KeyPasswordBuffer.data(), Bytes, std::min<std::size_t>(Length, KeyPasswordBufferSize - 1));
}
