// The PKCS#11 header as p11-kit ships it. Its declarations of the C_
// functions are the module's exports: dllexport on Windows (through
// CRYPTOKI_EXPORTS), default visibility elsewhere.
#pragma once

#if defined(_WIN32)
#define CRYPTOKI_EXPORTS 1
#define P11_EXPORT
#include <p11-kit/pkcs11.h>
#else
#define P11_EXPORT __attribute__((visibility("default")))
#pragma GCC visibility push(default)
#include <p11-kit/pkcs11.h>
#pragma GCC visibility pop
#endif
