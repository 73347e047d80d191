/*
 * Loads libcrypto by the soname that matches the compiled headers' major version the first time it
 * is needed, and fills a CryptoLibrary table of function pointers from it. open looks up each name
 * in turn. get keeps the result in a function-local static, so the load runs once and concurrent
 * first callers wait for it to finish. A failed open or any missing function leaves the static
 * null for the rest of the process, and the handle is never closed.
 */
#include "CryptoLibrary.h"

#include <glog/logging.h>
#include <openssl/opensslv.h>

#include <dlfcn.h>

#include <memory>

namespace {

// The major version the headers describe names the library that matches them.
constexpr char kSoname[] = "libcrypto.so." OPENSSL_MSTR(OPENSSL_VERSION_MAJOR);

// Writes the looked-up address into the member and returns whether it was found. This lets open
// chain lookups with && and log only the first missing name.
template <typename Function>
bool resolve(void* handle, const char* name, Function* function)
{
    *function = reinterpret_cast<Function>(dlsym(handle, name));
    if (!*function)
        LOG(ERROR) << "CryptoLibrary : " << kSoname << " has no " << name << ".";
    return *function != nullptr;
}

std::unique_ptr<const CryptoLibrary> open()
{
    // RTLD_LOCAL keeps libcrypto's symbols out of the global scope, so libraries loaded later do
    // not bind to them through this handle.
    void* handle = dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        LOG(ERROR) << "CryptoLibrary : cannot open " << kSoname << ": " << dlerror();
        return nullptr;
    }
    auto library = std::make_unique<CryptoLibrary>();
    const bool complete = resolve(handle, "EVP_MD_CTX_new", &library->EVP_MD_CTX_new)
                          && resolve(handle, "EVP_MD_CTX_free", &library->EVP_MD_CTX_free)
                          && resolve(handle, "EVP_md5", &library->EVP_md5)
                          && resolve(handle, "EVP_sha256", &library->EVP_sha256)
                          && resolve(handle, "EVP_Digest", &library->EVP_Digest)
                          && resolve(handle, "EVP_DigestInit_ex", &library->EVP_DigestInit_ex)
                          && resolve(handle, "EVP_DigestUpdate", &library->EVP_DigestUpdate)
                          && resolve(handle, "EVP_DigestFinal_ex", &library->EVP_DigestFinal_ex)
                          && resolve(handle, "EVP_DigestVerifyInit", &library->EVP_DigestVerifyInit)
                          && resolve(handle, "EVP_DigestVerify", &library->EVP_DigestVerify)
                          && resolve(handle, "EVP_PKEY_get_id", &library->EVP_PKEY_get_id)
                          && resolve(handle, "EVP_PKEY_free", &library->EVP_PKEY_free)
                          && resolve(handle, "BIO_new_mem_buf", &library->BIO_new_mem_buf)
                          && resolve(handle, "BIO_free", &library->BIO_free)
                          && resolve(handle, "PEM_read_bio_PUBKEY", &library->PEM_read_bio_PUBKEY)
                          && resolve(handle, "ERR_clear_error", &library->ERR_clear_error);
    // The handle is kept either way: libcrypto cannot be unloaded once it has started.
    if (!complete)
        return nullptr;
    return library;
}

} // namespace

const CryptoLibrary* CryptoLibrary::get()
{
    static const std::unique_ptr<const CryptoLibrary> library = open();
    return library.get();
}
