// The PKCS#11 header as p11-kit ships it. On Windows the header marks the
// entry points dllexport when CRYPTOKI_EXPORTS is set; elsewhere the version
// script keeps only C_* visible.
#pragma once

#if defined(_WIN32)
#define CRYPTOKI_EXPORTS 1
#define P11_EXPORT
#else
#define P11_EXPORT __attribute__((visibility("default")))
#endif

#include <p11-kit/pkcs11.h>
