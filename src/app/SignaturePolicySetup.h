#pragma once

#include "platform/SignatureLibrary.h"

#include <QString>
#include <QStringList>

#include <memory>

class JournalSink;
class KeySession;
struct SettingsValues;
struct ServiceState;

// The texts a signature policy is made of, as the deployment file or the settings give them.
struct SignaturePolicyTexts {
    QString Authorities; // addresses separated by blanks or commas
    QString Level; // B, T or LT; empty: T when authorities are named, else B
    QString OnFailure; // refuse or sign; empty: refuse
    QString Revocation; // soft or hard; empty: soft
};

// The policy of Texts. Problems gets a journal line for each value that could not be taken as it
// stands (an unknown level, failure or revocation word, an address that is not http:// or
// https://, level T or LT without authorities).
SignaturePolicy ParseSignaturePolicy(const SignaturePolicyTexts& Texts, QStringList& Problems);

// The journal's line at start on the policy in force: the level, the authorities and what
// happens without a time stamp (or "baseline B"), and the revocation policy.
QString SignaturePolicyLine(const SignaturePolicy& Policy);

// The deployment's [signatures] section when it has one, else the user's "TSP Servers" and
// "Signature Level" settings values.
SignaturePolicyTexts SignaturePolicyTextsOf(const ServiceState& State);

// Hands the signature policy to the library, with transports that send time-stamp queries and
// revocation fetches through the exchange's proxy fields as they were last saved. The proxy is kept for the
// signing threads under a lock of its own. While a transport waits for the network, the key session's
// lock is let go, and on the GUI thread the wait runs on a thread of its own while the window goes on.
class SignaturePolicySetup {
public:
    SignaturePolicySetup(SignatureLibrary& Library, JournalSink& Journal, KeySession& Session);
    // The library outlives the program: its transports, which refer to the key session, go first.
    ~SignaturePolicySetup();
    SignaturePolicySetup(const SignaturePolicySetup&) = delete;
    SignaturePolicySetup& operator=(const SignaturePolicySetup&) = delete;

    // After the settings are loaded: the policy (with a journal line for each problem, then one
    // on the policy in force) and the proxy.
    void Apply(const ServiceState& State, const SettingsValues& Settings);
    // After the settings are saved: the proxy fields as they are now (GUI thread).
    void TakeProxy(const SettingsValues& Settings);

private:
    struct ProxyCell;
    SignatureLibrary& library;
    JournalSink& journal;
    KeySession& session;
    std::shared_ptr<ProxyCell> proxy;
};
