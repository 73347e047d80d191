#pragma once

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

// The functions of OpenSSL's libcrypto that the product calls. The library is opened the first
// time one of them is needed instead of by the dynamic loader at every start: its thousands of
// relocations cost a window-showing program milliseconds before main, for digests and signature
// checks that come much later or never. The members carry the library's own names and types.
struct CryptoLibrary {
    decltype(&::EVP_MD_CTX_new) EVP_MD_CTX_new;
    decltype(&::EVP_MD_CTX_free) EVP_MD_CTX_free;
    decltype(&::EVP_md5) EVP_md5;
    decltype(&::EVP_sha256) EVP_sha256;
    decltype(&::EVP_Digest) EVP_Digest;
    decltype(&::EVP_DigestInit_ex) EVP_DigestInit_ex;
    decltype(&::EVP_DigestUpdate) EVP_DigestUpdate;
    decltype(&::EVP_DigestFinal_ex) EVP_DigestFinal_ex;
    decltype(&::EVP_DigestVerifyInit) EVP_DigestVerifyInit;
    decltype(&::EVP_DigestVerify) EVP_DigestVerify;
    decltype(&::EVP_PKEY_get_id) EVP_PKEY_get_id;
    decltype(&::EVP_PKEY_free) EVP_PKEY_free;
    decltype(&::BIO_new_mem_buf) BIO_new_mem_buf;
    decltype(&::BIO_free) BIO_free;
    decltype(&::PEM_read_bio_PUBKEY) PEM_read_bio_PUBKEY;
    decltype(&::ERR_clear_error) ERR_clear_error;

    // The library, opened on the first call from any thread; nullptr when it cannot be opened or
    // lacks a function, with the reason logged once. It stays loaded until the process ends.
    static const CryptoLibrary* get();
};
