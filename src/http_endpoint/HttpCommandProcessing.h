#pragma once

#include <QString>

class Journal;
class SigningCommands;
class TMainForm;
struct ServiceState;

// One request of the local endpoint turned into one run of a signing command.
class HttpCommandProcessing final {
public:
    HttpCommandProcessing(TMainForm& Form, ServiceState& State, Journal& Log, SigningCommands& Signing);

    struct Outcome {
        QString Status; // "OK", or the error text
        QString Result;
    };

    // Runs on the request's connection thread.
    Outcome HTTPServerRequestCompleted(
        const QString& Command, const QString& Password, const QString& FirstPart, const QString& SecondPart);

private:
    TMainForm& form;
    ServiceState& state;
    Journal& journal;
    SigningCommands& signing;
};
