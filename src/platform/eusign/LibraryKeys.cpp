/*
 * Enumerates key media, reads private keys from them or from a named file, and manages the PKCS#11
 * module behind the token media type. Callers address media by type and device index; the drives
 * come from the media list kept in the state, and tokens form a separate type beside them. A
 * drive's indexes are turned into a path, which then takes the same way as a path given directly.
 * The module can be loaded ahead on another thread, with the state's mutex guarding the handover.
 */
#include "platform/eusign/LibraryState.h"

namespace {

constexpr char TokenTypeName[] = "Токен PKCS#11";

} // namespace

int EuSignLibrary::EUReadPrivateKey(KeyMediaRecord* Media, KeyOwnerInfo* Info)
{
    return state->Run([&] {
        if (!state->initialized)
            return NotInitialized;
        if (Media == nullptr)
            return BadParameter;
        SecretBytes password;
        State::PasswordToUtf8(Media->Password, password);
        // Tokens are handled before the drive lookup, because their type index is no index into
        // the drive list and reading from them needs no search of the drives.
        if (Media->TypeIndex == TokenMediaType)
            return state->ReadKeyFromToken(Media->DeviceIndex, password.Text, Info);
        // The drives are discovered afresh, so both indexes are applied to what is mounted now.
        // The new list also replaces the one that the enumeration methods use.
        state->media = DiscoverKeyMedia();
        const MediaType* type = state->DriveType(Media->TypeIndex);
        if (type == nullptr || Media->DeviceIndex >= type->Devices.size()) {
            // A medium without a key also drops the key read before; the parameter checks above
            // return without doing that.
            state->DropKey();
            return LibraryCode::NoKeyOnMedium;
        }
        const std::string path = FindKeyFile(type->Devices[Media->DeviceIndex].RootFolder);
        if (path.empty()) {
            state->DropKey();
            return LibraryCode::NoKeyOnMedium;
        }
        return state->ReadKeyFromPath(path, password.Text, Info);
    });
}

int EuSignLibrary::EUReadPrivateKeyFile(const char* FileName, const char* Password, KeyOwnerInfo* Info)
{
    return state->Run([&] {
        if (!state->initialized)
            return NotInitialized;
        if (FileName == nullptr || Password == nullptr)
            return BadParameter;
        SecretBytes password;
        State::PasswordToUtf8(Password, password);
        // The name arrives in code page 1251, whereas paths are handled as UTF-8 from here on.
        return state->ReadKeyFromPath(cp1251::ToUtf8(FileName), password.Text, Info);
    });
}

int EuSignLibrary::EUIsPrivateKeyReaded()
{
    const std::lock_guard lock(state->mutex);
    return state->initialized && state->key ? 1 : 0;
}

void EuSignLibrary::EUFreeCertOwnerInfo(KeyOwnerInfo* Info)
{
    if (Info == nullptr)
        return;
    const std::lock_guard lock(state->mutex);
    // The entry is found by the record's address, so the caller must pass the record that was
    // filled and not a copy. The record is reset along with it, so that it does not go on
    // referring to erased texts.
    state->ownerTexts.erase(Info);
    *Info = KeyOwnerInfo {};
}

int EuSignLibrary::EUEnumKeyMediaTypes(std::uint32_t TypeIndex, char* Name)
{
    return state->Run([&] {
        if (!state->initialized)
            return NotInitialized;
        if (Name == nullptr)
            return BadParameter;
        // An enumeration starts at type 0: look at the drives and tokens afresh then, so that the
        // types and devices of one enumeration agree with each other.
        if (TypeIndex == 0 || !state->media) {
            state->media = DiscoverKeyMedia();
            // Without a token list, the next request for token devices has to list them anew.
            state->tokens.reset();
        }
        if (TypeIndex == TokenMediaType) {
            CopyName(TokenTypeName, Name);
            return LibraryCode::Success;
        }
        const MediaType* type = state->DriveType(TypeIndex);
        // A caller counting up from 0 recognises the end of the types by this code. For devices
        // the end is NoKeyOnMedium.
        if (type == nullptr)
            return NoSuchMediaType;
        CopyName(type->Name, Name);
        return LibraryCode::Success;
    });
}

int EuSignLibrary::EUEnumKeyMediaDevices(std::uint32_t TypeIndex, std::uint32_t DeviceIndex, char* Name)
{
    return state->Run([&] {
        if (!state->initialized)
            return NotInitialized;
        if (Name == nullptr)
            return BadParameter;
        if (!state->media)
            state->media = DiscoverKeyMedia();
        if (TypeIndex == TokenMediaType) {
            // While listing is deferred and no module is loaded, the token type answers as if it
            // had no devices, so the call does not wait for a module to load. Once the module is
            // there, deferring no longer matters.
            if (!state->tokens && state->tokenListDeferred && !state->tokenModule)
                return LibraryCode::NoKeyOnMedium;
            // A module that cannot be loaded leaves the type without devices, and says why.
            if (!state->tokens && !state->ListTokens()) {
                state->note = state->tokenFailure;
                // Whether a module is present tells the two failures apart: it loaded but its
                // tokens could not be listed, or it did not load at all.
                return state->tokenModule ? TokenFailed : TokenModuleFailed;
            }
            if (DeviceIndex >= state->tokens->size())
                return LibraryCode::NoKeyOnMedium;
            CopyName((*state->tokens)[DeviceIndex].Name, Name);
            return LibraryCode::Success;
        }
        const MediaType* type = state->DriveType(TypeIndex);
        if (type == nullptr)
            return NoSuchMediaType;
        if (DeviceIndex >= type->Devices.size())
            return LibraryCode::NoKeyOnMedium;
        CopyName(type->Devices[DeviceIndex].Name, Name);
        return LibraryCode::Success;
    });
}

bool EuSignLibrary::EUSetPkcs11Module(const std::string& ModulePath)
{
    const std::lock_guard lock(state->mutex);
    // Compares the resolved paths, not the settings as written: two settings that lead to the same
    // module do not unload it. This must happen before configuredModule is overwritten.
    const bool changed = Pkcs11ModulePath(ModulePath) != Pkcs11ModulePath(state->configuredModule);
    state->configuredModule = ModulePath;
    if (changed)
        state->UnloadTokenModule();
    return changed;
}

void EuSignLibrary::EUDeferTokenList(bool Deferred)
{
    const std::lock_guard lock(state->mutex);
    state->tokenListDeferred = Deferred;
}

bool EuSignLibrary::EUTokenModuleLoading()
{
    const std::lock_guard lock(state->mutex);
    // Waiting for zero seconds only polls, so the call returns at once. With no load under way,
    // valid() is false and so is the answer.
    return state->preload.valid()
        && state->preload.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
}

void EuSignLibrary::EULoadTokenModuleAhead()
{
    const std::lock_guard lock(state->mutex);
    // A load that has finished but whose result was not yet taken still has a valid future, so it
    // is not started twice.
    if (state->tokenModule || state->preload.valid())
        return;
    // The path is settled under the lock and copied into the task, so a module set later does not
    // change what the thread is loading.
    state->preloadPath = Pkcs11ModulePath(state->configuredModule);
    // Loading touches nothing of the state: the lock is not held meanwhile.
    state->preload = std::async(std::launch::async, [path = state->preloadPath] {
        State::PreloadedModule loaded;
        loaded.Module = Pkcs11Module::Load(path, loaded.Failure);
        // OpenSSL keeps its error queue per thread, so it has to be cleared here; the caller
        // learns the reason from Failure.
        ERR_clear_error();
        return loaded;
    });
}
