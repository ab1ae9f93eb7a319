#pragma once

#include "signing/SigningCommands.h"

#include <QString>

class EndpointView;
class JournalSink;
class ServiceHooks;
struct ServiceState;

// One request of the local endpoint turned into one run of a signing command.
class HttpCommandProcessing final {
public:
    HttpCommandProcessing(EndpointView& View, ServiceState& State, JournalSink& Log, SigningCommands& Signing,
        ServiceHooks& Hooks);

    struct Outcome {
        QString Status; // "OK", or the error text
        QString Result;
        bool WrongPassword = false; // the key refused the request's password
        bool KeyOpened = false; // the key is ready, read with the request's password
    };

    // The four command words and "SignHash" and "VerifyHash"; any other word is refused before the
    // key is touched.
    static bool KnownCommand(const QString& Command);
    // Whether a request with this command word reads the key with its password: every known
    // command but those that only check a signature.
    static bool ReachesKey(const QString& Command);

    // Runs on the request's connection thread.
    Outcome HTTPServerRequestCompleted(
        const QString& Command, const QString& Password, const QString& FirstPart, const QString& SecondPart);

    // How the endpoint's requests are signed; Hooks stop the service and take the reports.
    static SigningPolicy SigningPolicyFor(ServiceHooks& Hooks);

private:
    EndpointView& view;
    ServiceState& state;
    JournalSink& journal;
    SigningCommands& signing;
    ServiceHooks& hooks; // where a failed run is reported
};
