#pragma once

// Qt's "signals" keyword would clash with a structure field of the GLib headers.
#pragma push_macro("signals")
#undef signals
#include <libsecret/secret.h>
#pragma pop_macro("signals")

#include <string>

// libsecret, and with it GIO, GObject and the libraries they bring, is loaded only when the session
// has a bus to reach a Secret Service on: without one (a server, a remote shell) the passwords stay
// in the settings file and none of it is needed. These are the functions the store calls from
// those libraries; GLib's own come with Qt and are called directly.
struct SecretServiceLibrary {
    decltype(&g_object_unref) object_unref = nullptr;
    decltype(&g_cancellable_new) cancellable_new = nullptr;
    decltype(&g_cancellable_cancel) cancellable_cancel = nullptr;
    decltype(&g_cancellable_is_cancelled) cancellable_is_cancelled = nullptr;
    decltype(&g_dbus_address_escape_value) dbus_address_escape_value = nullptr;
    decltype(&g_dbus_connection_new_for_address_sync) dbus_connection_new_for_address_sync = nullptr;
    decltype(&g_dbus_connection_call_sync) dbus_connection_call_sync = nullptr;
    decltype(&g_dbus_connection_close_sync) dbus_connection_close_sync = nullptr;
    decltype(&g_dbus_connection_set_exit_on_close) dbus_connection_set_exit_on_close = nullptr;
    decltype(&g_bus_get_sync) bus_get_sync = nullptr;
    decltype(&secret_service_get_sync) service_get_sync = nullptr;
    decltype(&secret_service_unlock_sync) service_unlock_sync = nullptr;
    decltype(&secret_collection_for_alias_sync) collection_for_alias_sync = nullptr;
    decltype(&secret_collection_get_locked) collection_get_locked = nullptr;
    decltype(&secret_password_storev_sync) password_storev_sync = nullptr;
    decltype(&secret_password_lookupv_sync) password_lookupv_sync = nullptr;
    decltype(&secret_password_clearv_sync) password_clearv_sync = nullptr;
    decltype(&secret_password_free) password_free = nullptr;
};

// The file loaded: libsecret's run-time name.
inline constexpr char SecretServiceLibraryFile[] = "libsecret-1.so.0";

// The process's libsecret, loaded on the first call from any thread; nothing, with the reason in
// Error, when it cannot be loaded or lacks a function. Later calls give the same outcome, and the
// library stays loaded for the process's life.
const SecretServiceLibrary* SecretServiceFunctions(std::string& Error);
