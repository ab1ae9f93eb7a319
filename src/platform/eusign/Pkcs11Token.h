#pragma once

#include "platform/eusign/KeyFile.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Keys on PKCS#11 tokens and smart cards. libp11 loads the module and gives a token key as an
// EVP_PKEY whose signatures are made on the token: the private key never leaves it. The token
// list, the login and the state of the PIN and the session are asked of the module itself,
// through the function list of the module libp11 has loaded: libp11 0.4 can refresh its own view
// of the slots only by closing every session, which would log the user out, and the PIN handed
// to our own login is not copied anywhere (libp11 would keep it for logging in again).
namespace eusign {

inline constexpr char Pkcs11ModuleVariable[] = "QUILLMARK_PKCS11_MODULE";

// The module to load: Configured when it is not empty, else the one QUILLMARK_PKCS11_MODULE
// names, else p11-kit's proxy module, which loads every module the system has registered.
std::string Pkcs11ModulePath(const std::string& Configured);

struct Token {
    unsigned long Slot = 0;
    std::string Label; // UTF-8, without the padding blanks, control characters replaced
    std::string Serial;
    std::string Name; // the label; with the serial number when another token has the same label
};

// Names the tokens of one list: each by its label, and by label and serial number, "label
// (serial)", where two labels are the same; a token without a label by its serial number.
void NameTokens(std::vector<Token>& Tokens);

enum class TokenResult {
    Read,
    NoSuchToken, // not there (any more), or not the token listed
    WrongPin,
    PinFinalTry, // the PIN did not fit, and one more wrong PIN locks it
    PinLocked,
    NoSigningKey, // no private key with a certificate that may sign
    Failed, // the module failed otherwise; the reasons say how
};

// Which key a login gave: the token (its slot and serial number) and the key's ID.
struct TokenKeyIdentity {
    unsigned long Slot = 0;
    std::string Serial;
    std::vector<std::uint8_t> KeyId;

    friend bool operator==(const TokenKeyIdentity&, const TokenKeyIdentity&) = default;
};

class Pkcs11Module {
public:
    // Loads the module at Path; nothing, and Failure says why, when it cannot be loaded.
    static std::unique_ptr<Pkcs11Module> Load(const std::string& Path, std::string& Failure);
    ~Pkcs11Module();
    Pkcs11Module(const Pkcs11Module&) = delete;
    Pkcs11Module& operator=(const Pkcs11Module&) = delete;

    const std::string& Path() const { return path; }

    // The initialized tokens present, in slot order, named by NameTokens. Failure is set when the
    // module could not list its slots.
    std::vector<Token> Tokens(std::string& Failure);

    // Ends the session of an earlier login, logs in to Which with Pin (UTF-8) as its user, and
    // takes the first private key whose certificate may sign, with that certificate (the two
    // found by their common ID) and the token's CA certificates as the chain. The session stays
    // open until Logout. An empty PIN is never sent: it would only count as a wrong one. Reasons
    // tell why the result is not Read.
    TokenResult Login(const Token& Which, const std::string& Pin, KeyMaterial& Key,
        TokenKeyIdentity& Identity, std::string& Reasons);

    // Whether the session of the last login still lasts for Identity: the token with that serial
    // number still in its slot, still logged in, still holding the key.
    bool SessionLasts(const TokenKeyIdentity& Identity);

    // Ends the session of the last login. The key material Login gave must be freed before.
    void Logout();

private:
    struct Handles;
    explicit Pkcs11Module(std::string Path);

    std::string path;
    std::unique_ptr<Handles> handles;
};

} // namespace eusign
