#pragma once

#include <QString>
#include <QStringList>

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

// What threads other than the GUI thread need to know of the window's controls, kept current by
// the GUI thread (they never read a widget themselves).
class ControlSnapshot {
public:
    struct Values {
        bool Verbose = false;
        int LocationIndex = 0; // the selected entry of the key location list, -1 for none
        QString LocationText;
        QString KeyFileName;
    };
    Values Get() const
    {
        std::lock_guard lock(mutex);
        return values;
    }
    void Set(Values Now)
    {
        std::lock_guard lock(mutex);
        values = std::move(Now);
    }

private:
    mutable std::mutex mutex;
    Values values;
};

// The program-wide state. One instance lives from process start to process end; the window and
// every subsystem work on it. Only the settings are ever persisted.
struct ServiceState {
    static constexpr int MaxUsers = 51;

    // Modes chosen by the command line.
    bool HttpServerMode = false;
    bool SharedMode = false;
    QString HttpServerPortWord; // the port word exactly as typed, empty when there is none
    // Where the local endpoint listens: empty for loopback only, "*" for every address.
    QString HttpServerAddress;
    // Web page origins whose requests the endpoint takes (none unless the settings list them).
    QStringList HttpServerAllowedOrigins;
    // Further origins the organisation allows, from the deployment file: added to the user's list.
    QStringList DeploymentAllowedOrigins;
    bool KeyLocationFixed = false;
    int FixedKeyMediaType = 0;
    int FixedKeyDevice = 0;

    // Key users.
    std::array<QString, MaxUsers> UserPasswords;
    // For each user whose password the secret store could not give when the settings were read
    // (locked, or not answering): the store's slot that holds it, until it has been read; else 0.
    // It moves with the user's password when users before it are removed.
    std::array<int, MaxUsers> UserSecretUnread = {};
    int UserCount = 0;
    int CurrentUserIndex = 0;

    // What signatures carry: the deployment's [signatures] section when it has one (plain text,
    // not masked), else the user's own "TSP Servers" and "Signature Level" settings values.
    bool SignaturesDeployed = false;
    QString DeployedTsa;
    QString DeployedSignatureLevel;
    QString DeployedOnTsaFailure;
    QString DeployedRevocation; // soft or hard: what an unreachable revocation source does
    QString UserTspServers;
    QString UserSignatureLevel;
    // The company exchange's timings, in milliseconds: stored settings, and changed by the server's
    // Idle reply. The exchange reads and sets them through its own accessors.
    int ServerErrorInterval = 0;
    int ResponseTimeout = 360000; // the HTTPS client's response time-out

    ControlSnapshot Controls;
};
