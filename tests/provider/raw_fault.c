/* Preloaded before the SKF library: a key whose raw RSA operation is not
 * the private-key operation (one bit of each result flipped), and a count
 * of the raw operations asked of it. */
#define _GNU_SOURCE
#include <dlfcn.h>

#include <zephskf/skf.h>

__attribute__((visibility("default"))) unsigned long zeph_raw_calls = 0;

typedef ULONG (*ext_key_op)(HCONTAINER, ULONG, ULONG, ULONG, BYTE *, ULONG, BYTE *, ULONG *);

ULONG DEVAPI SKF_ExtKeyOperation(HCONTAINER h, ULONG mode, ULONG selector, ULONG operation, BYTE *in, ULONG in_len,
                                 BYTE *out, ULONG *out_len)
{
    ext_key_op real = (ext_key_op)dlsym(RTLD_NEXT, "SKF_ExtKeyOperation");
    ULONG rc;

    /* The provider is loaded locally, and the library with it. */
    if (real == NULL) {
        void *lib = dlopen("libzephskf-virtual.so.1", RTLD_LAZY | RTLD_NOLOAD);
        if (lib != NULL) {
            real = (ext_key_op)dlsym(lib, "SKF_ExtKeyOperation");
            dlclose(lib); /* the provider keeps it loaded */
        }
    }

    if (real == NULL)
        return SAR_FAIL;
    rc = real(h, mode, selector, operation, in, in_len, out, out_len);
    if ((mode & 0xFF) != 1 && out != NULL) {
        ++zeph_raw_calls;
        if (rc == SAR_OK && out_len != NULL && *out_len > 0)
            out[*out_len - 1] ^= 0x01;
    }
    return rc;
}
