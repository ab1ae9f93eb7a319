#include "key/KeySession.h"

#include "platform/SignatureLibrary.h"

#include <algorithm>
#include <cstring>

KeySession::KeySession(SignatureLibrary& Library)
    : library(Library)
{
}

std::unique_lock<std::recursive_mutex> KeySession::Lock()
{
    return std::unique_lock(mutex);
}

std::unique_lock<std::recursive_mutex> KeySession::TryLock()
{
    return std::unique_lock(mutex, std::try_to_lock);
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
    return Started();
}

void KeySession::Finalize()
{
    library.EUFinalize();
}

void KeySession::SetKeyPassword(const char* Bytes, std::size_t Length)
{
    ClearKeyPasswordBuffer();
    std::memcpy(KeyPasswordBuffer.data(), Bytes, std::min<std::size_t>(Length, KeyPasswordBufferSize - 1));
}
