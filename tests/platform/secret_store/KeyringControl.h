#pragma once

// Steers the private gnome-keyring-daemon that run_with_keyring.sh starts: tests lock its default
// collection and unlock it again without a prompt, as a user would at the keyring's own prompt.
// GLib before Qt: Qt's "signals" keyword would clash with a structure field of the GLib headers.
#pragma push_macro("signals")
#undef signals
#include <gio/gio.h>
#pragma pop_macro("signals")

#include <QByteArray>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace keyring {

// Skips a test outside the private session that run_with_keyring.sh sets up (Phase: "absent" or
// "running", the phase of the run).
inline void SkipUnlessInKeyringSession(const char* Phase)
{
    const QByteArray missing = qgetenv("QUILLMARK_KEYRING_MISSING");
    if (!missing.isEmpty())
        GTEST_SKIP() << "these programs are not installed: " << missing.constData()
                     << " (Debian packages dbus, dbus-bin, gnome-keyring and coreutils)";
    if (qgetenv("QUILLMARK_TEST_KEYRING") != Phase)
        GTEST_SKIP() << "needs the private session of run_with_keyring.sh (ctest runs it as "
                        "secret_store_keyring_test)";
}

// Owns what GLib gives.
struct VariantDeleter {
    void operator()(GVariant* V) const { g_variant_unref(V); }
};
using Variant = std::unique_ptr<GVariant, VariantDeleter>;

// Calls a method of the keyring daemon on the session bus; null, with a test failure, on error.
inline Variant CallKeyring(const char* Path, const char* Interface, const char* Method, GVariant* Arguments)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
        return nullptr;
    }
    Variant reply(g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", Path, Interface, Method,
        Arguments, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error));
    g_object_unref(bus);
    if (!reply) {
        ADD_FAILURE() << Method << ": " << error->message;
        g_error_free(error);
    }
    return reply;
}

inline std::string DefaultCollection()
{
    Variant reply = CallKeyring("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
        g_variant_new("(s)", "default"));
    const gchar* path = "/";
    if (reply)
        g_variant_get(reply.get(), "(&o)", &path);
    return path;
}

inline void LockDefaultCollection()
{
    const std::string collection = DefaultCollection();
    const gchar* paths[] = { collection.c_str(), nullptr };
    CallKeyring(
        "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths));
}

// Unlocks with the keyring's password, through the daemon's own interface, without a prompt.
inline void UnlockDefaultCollection()
{
    const std::string collection = DefaultCollection();
    Variant opened = CallKeyring("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
        g_variant_new("(sv)", "plain", g_variant_new_string("")));
    ASSERT_TRUE(opened);
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    g_variant_get(opened.get(), "(v&o)", &output, &session);
    g_variant_unref(output);
    const QByteArray password = qgetenv("QUILLMARK_TEST_KEYRING_PASSWORD");
    GVariant* noParameters = g_variant_new_fixed_array(G_VARIANT_TYPE("y"), nullptr, 0, 1);
    GVariant* value
        = g_variant_new_fixed_array(G_VARIANT_TYPE("y"), password.constData(), password.size(), 1);
    CallKeyring("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
        "UnlockWithMasterPassword",
        g_variant_new("(o(o@ay@ays))", collection.c_str(), session, noParameters, value, "text/plain"));
}

} // namespace keyring
