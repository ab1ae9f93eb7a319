#pragma once

#include "platform/LibraryRecords.h"

#include <QString>

#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

class SignatureLibrary;

// A lock that the thread holding it may take again (a reply processed inside a post can start
// another run on the GUI thread), and that its holder can let go of completely for a while,
// however deeply it holds it, and take back as deeply as before.
class SigningMutex final {
public:
    void lock();
    bool try_lock();
    void unlock();
    // How deeply the calling thread holds the lock now; 0 when it does not.
    int HeldByThisThread();
    // Lets go of the lock held Depth times by this thread, and takes it back Depth times.
    void ReleaseAll(int Depth);
    void TakeBack(int Depth);

private:
    std::mutex mutex;
    std::condition_variable freed;
    std::thread::id owner;
    int depth = 0;
};

// The signature library's session with the key: the library's start and finalize, the lock every
// signing run and every key read holds, the key password, the key media record and the key
// owner's record, and the code of the last library call. One instance lives as long as the
// program; the records stay zero-filled between reads.
class KeySession final {
public:
    static constexpr int KeyPasswordBufferSize = 66; // at most 65 password bytes and a zero

    explicit KeySession(SignatureLibrary& Library);
    KeySession(const KeySession&) = delete;
    KeySession& operator=(const KeySession&) = delete;

    // Held around every signing run and every key read, on any thread. Re-entrant: on the GUI
    // thread a reply processed inside a post can start another run.
    [[nodiscard]] std::unique_lock<SigningMutex> Lock();
    // The lock when it is free at once; an unlocked guard when another run holds it.
    [[nodiscard]] std::unique_lock<SigningMutex> TryLock();
    // Runs Wait, a network wait in the middle of a run (a time stamp, an OCSP answer, a CRL), with
    // the lock let go, so that the key test and the other channels' runs go on meanwhile; the lock
    // is held again, as deeply as before, when it returns. Called by the transports the signature
    // library is given, inside a library call that itself holds nothing while it waits: what the
    // run still needs of the library after the wait is the library's to keep.
    void WaitWithoutLock(const std::function<void()>& Wait);

    // Starts the library when it is not running; true when it runs afterwards. A start that was
    // needed leaves its code in LastLibraryResult.
    bool Start();
    bool Started();
    // Finalizes the library: the key read goes with it.
    void Finalize();

    bool KeyAvailable() const { return KeyOwnerInfo.Filled != 0; }
    void ClearKeyPasswordBuffer() { KeyPasswordBuffer.fill(0); }
    // The password bytes into the cleared buffer, at most 65 of them.
    void SetKeyPassword(const char* Bytes, std::size_t Length);

    // Records exchanged with the signature library.
    ::KeyMediaRecord KeyMediaRecord;
    ::KeyOwnerInfo KeyOwnerInfo;
    // The password the next read uses.
    std::array<char, KeyPasswordBufferSize> KeyPasswordBuffer = {};
    // The password of the last remote request that read the key.
    QString LastKeyPassword;
    int LastLibraryResult = 0;

private:
    SignatureLibrary& library;
    SigningMutex mutex;
};
