// The provider's context and its errors, shared by the operation files.
#pragma once

#include <openssl/core.h>
#include <openssl/core_dispatch.h>

namespace zeph::prov {

struct ProvCtx {
    const OSSL_CORE_HANDLE* handle = nullptr;
    OSSL_LIB_CTX* libctx = nullptr;
};

// Reasons the provider raises; the text after the reason says what and why.
enum Reason : int {
    kErrKeyNotFound = 1,
    kErrAmbiguous,
    kErrPin,
    kErrToken,
    kErrUnsupported,
    kErrBadUri,
    kErrCheckFailed,
    kErrInternal,
};

void raise_error(int reason, const char* fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;

extern const OSSL_DISPATCH kStoreFunctions[];
extern const OSSL_DISPATCH kRsaKeymgmtFunctions[];
extern const OSSL_DISPATCH kSm2KeymgmtFunctions[];
extern const OSSL_DISPATCH kEcKeymgmtFunctions[];
extern const OSSL_DISPATCH kSignatureFunctions[];
extern const OSSL_DISPATCH kRsaCipherFunctions[];

}  // namespace zeph::prov
