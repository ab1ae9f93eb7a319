/*
 * Reads a PEM text block by block through OpenSSL, with each PemBlock owning the buffers it
 * receives.
 */
#include "platform/eusign/PemBlock.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

namespace eusign {

PemBlock::~PemBlock()
{
    OPENSSL_secure_clear_free(Data, Length > 0 ? static_cast<std::size_t>(Length) : 0);
    OPENSSL_secure_free(Header);
    OPENSSL_secure_free(Name);
}

// Pass a new Block each time: the reader overwrites its pointers without freeing them.
bool ReadPemBlock(BIO* Input, PemBlock& Block)
{
    // The mark lets the end-of-input error be dropped while errors queued earlier stay.
    ERR_set_mark();
    if (PEM_read_bio_ex(Input, &Block.Name, &Block.Header, &Block.Data, &Block.Length,
            PEM_FLAG_SECURE | PEM_FLAG_EAY_COMPATIBLE)
        == 1) {
        ERR_clear_last_mark();
        return true;
    }
    // Finding no further block is how every PEM text ends.
    if (ERR_GET_REASON(ERR_peek_last_error()) == PEM_R_NO_START_LINE)
        ERR_pop_to_mark();
    else
        ERR_clear_last_mark();
    return false;
}

} // namespace eusign
