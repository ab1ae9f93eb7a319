#pragma once

#include "platform/LibraryRecords.h"

#include <QString>

#include <array>
#include <mutex>

class SignatureLibrary;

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
    [[nodiscard]] std::unique_lock<std::recursive_mutex> Lock();
    // The lock when it is free at once; an unlocked guard when another run holds it.
    [[nodiscard]] std::unique_lock<std::recursive_mutex> TryLock();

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
    std::recursive_mutex mutex;
};
