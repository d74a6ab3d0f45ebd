// OpenSSL objects owned by unique_ptr, freed by their own free function.
#pragma once

#include <memory>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

namespace skftool::ossl {

// The free function is part of the type, so the deleter holds no state and an Owned is as small as
// a plain pointer.
template <typename T, void (*F)(T*)>
struct Deleter {
    void operator()(T* p) const { F(p); }
};
// Aliases with different free functions are different types: a SecretBn cannot be moved into a Bn,
// which would free it without clearing it.
template <typename T, void (*F)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, F>>;

using Pkey = Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtx = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using Bio = Owned<BIO, BIO_free_all>;
using Bn = Owned<BIGNUM, BN_free>;
using SecretBn = Owned<BIGNUM, BN_clear_free>;
using ParamBld = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using EcdsaSig = Owned<ECDSA_SIG, ECDSA_SIG_free>;
using X509Ptr = Owned<X509, X509_free>;
using Asn1Int = Owned<ASN1_INTEGER, ASN1_INTEGER_free>;
using Asn1Oct = Owned<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>;

}  // namespace skftool::ossl
