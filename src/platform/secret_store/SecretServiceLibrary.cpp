/*
 * Loads libsecret while the program runs and hands out one table of function pointers into it.
 * SecretServiceFunctions is the way in: it runs Load a single time, keeps either the table or the
 * reason for the failure in a static, and answers from that. A table is handed out complete or not
 * at all, so callers need not test single pointers.
 */
#include "platform/secret_store/SecretServiceLibrary.h"

#include "platform/LoadedFunction.h"

#include <dlfcn.h>

#include <memory>

namespace {

std::unique_ptr<SecretServiceLibrary> Load(std::string& Error)
{
    void* handle = loaded::Open(SecretServiceLibraryFile, Error);
    if (handle == nullptr)
        return nullptr;
    auto library = std::make_unique<SecretServiceLibrary>();
    SecretServiceLibrary& l = *library;
    // The GObject and GIO names are looked up through libsecret's handle too, since a lookup by
    // handle also covers the libraries it depends on. The chain stops at the first name not found.
    const bool complete = loaded::Find(handle, "g_object_unref", l.object_unref, Error)
        && loaded::Find(handle, "g_cancellable_new", l.cancellable_new, Error)
        && loaded::Find(handle, "g_cancellable_cancel", l.cancellable_cancel, Error)
        && loaded::Find(handle, "g_cancellable_is_cancelled", l.cancellable_is_cancelled, Error)
        && loaded::Find(handle, "g_dbus_address_escape_value", l.dbus_address_escape_value, Error)
        && loaded::Find(
            handle, "g_dbus_connection_new_for_address_sync", l.dbus_connection_new_for_address_sync, Error)
        && loaded::Find(handle, "g_dbus_connection_call_sync", l.dbus_connection_call_sync, Error)
        && loaded::Find(handle, "g_dbus_connection_close_sync", l.dbus_connection_close_sync, Error)
        && loaded::Find(
            handle, "g_dbus_connection_set_exit_on_close", l.dbus_connection_set_exit_on_close, Error)
        && loaded::Find(handle, "g_bus_get_sync", l.bus_get_sync, Error)
        && loaded::Find(handle, "secret_service_get_sync", l.service_get_sync, Error)
        && loaded::Find(handle, "secret_service_unlock_sync", l.service_unlock_sync, Error)
        && loaded::Find(handle, "secret_collection_for_alias_sync", l.collection_for_alias_sync, Error)
        && loaded::Find(handle, "secret_collection_get_locked", l.collection_get_locked, Error)
        && loaded::Find(handle, "secret_password_storev_sync", l.password_storev_sync, Error)
        && loaded::Find(handle, "secret_password_lookupv_sync", l.password_lookupv_sync, Error)
        && loaded::Find(handle, "secret_password_clearv_sync", l.password_clearv_sync, Error)
        && loaded::Find(handle, "secret_password_free", l.password_free, Error);
    if (!complete) {
        Error = std::string(SecretServiceLibraryFile) + ": " + Error;
        dlclose(handle);
        return nullptr;
    }
    // The handle is not kept, so nothing can close the library later and the pointers in the table
    // stay valid.
    return library;
}

} // namespace

const SecretServiceLibrary* SecretServiceFunctions(std::string& Error)
{
    struct Loaded {
        std::unique_ptr<SecretServiceLibrary> library;
        std::string error;
    };
    // C++ lets one thread run this initialiser while others wait for it. A failed load is kept
    // like a good one and is not tried again.
    static const Loaded loaded = [] {
        Loaded result;
        result.library = Load(result.error);
        return result;
    }();
    // Error is left untouched on success, so the returned pointer tells the outcome, not the text.
    if (!loaded.library)
        Error = loaded.error;
    return loaded.library.get();
}
