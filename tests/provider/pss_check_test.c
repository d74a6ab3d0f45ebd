/* A key whose raw RSA operation gives wrong results: the first PSS
 * signature is checked and refused with a clear error, and PSS and OAEP are
 * declined for that key from then on without asking the key again, while
 * its PKCS#1 v1.5 signatures go on working.
 *   pss_check_test PROVIDER URI    (raw_fault.so preloaded) */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/store.h>

static int failures = 0;

static void expect(int cond, const char *what)
{
    printf("%s - %s\n", cond ? "ok" : "FAIL", what);
    if (!cond)
        ++failures;
}

static unsigned long raw_calls(void)
{
    unsigned long *n = (unsigned long *)dlsym(RTLD_DEFAULT, "zeph_raw_calls");
    return n != NULL ? *n : (unsigned long)-1;
}

/* The provider's last error text into why, and the queue emptied. */
static void take_error(char *why, size_t why_len)
{
    const char *data = NULL;
    int flags = 0;

    why[0] = '\0';
    if (ERR_peek_last_error_data(&data, &flags) != 0 && data != NULL)
        snprintf(why, why_len, "%s", data);
    ERR_clear_error();
}

/* Signs; on failure returns 0 and the provider's last error text in why. */
static int sign(EVP_PKEY *key, int pad, char *why, size_t why_len)
{
    static const unsigned char msg[] = "order 4711";
    unsigned char sig[512];
    size_t len = sizeof sig;
    EVP_MD_CTX *md = EVP_MD_CTX_new();
    EVP_PKEY_CTX *pctx = NULL;
    int ok = md != NULL && EVP_DigestSignInit_ex(md, &pctx, "SHA256", NULL, NULL, key, NULL) == 1
             && EVP_PKEY_CTX_set_rsa_padding(pctx, pad) == 1
             && (pad != RSA_PKCS1_PSS_PADDING || EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) == 1)
             && EVP_DigestSign(md, sig, &len, msg, sizeof msg - 1) == 1;

    take_error(why, why_len);
    EVP_MD_CTX_free(md);
    return ok;
}

static int oaep_decrypt(EVP_PKEY *key, char *why, size_t why_len)
{
    unsigned char in[256] = {1}, out[256];
    size_t len = sizeof out;
    EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_from_pkey(NULL, key, NULL);
    int ok = ctx != NULL && EVP_PKEY_decrypt_init(ctx) == 1
             && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1
             && EVP_PKEY_decrypt(ctx, out, &len, in, sizeof in) == 1;

    take_error(why, why_len);
    EVP_PKEY_CTX_free(ctx);
    return ok;
}

int main(int argc, char **argv)
{
    EVP_PKEY *key = NULL;
    OSSL_STORE_CTX *store;
    char why[512];

    if (argc != 3)
        return 2;
    if (OSSL_PROVIDER_load(NULL, "default") == NULL || OSSL_PROVIDER_load(NULL, argv[1]) == NULL)
        return 1;
    store = OSSL_STORE_open(argv[2], NULL, NULL, NULL, NULL);
    while (store != NULL && key == NULL && !OSSL_STORE_eof(store)) {
        OSSL_STORE_INFO *info = OSSL_STORE_load(store);
        if (info == NULL)
            break;
        if (OSSL_STORE_INFO_get_type(info) == OSSL_STORE_INFO_PKEY)
            key = OSSL_STORE_INFO_get1_PKEY(info);
        OSSL_STORE_INFO_free(info);
    }
    OSSL_STORE_close(store);
    if (key == NULL) {
        ERR_print_errors_fp(stderr);
        return 1;
    }
    expect(!sign(key, RSA_PKCS1_PSS_PADDING, why, sizeof why) && strstr(why, "does not verify") != NULL,
           "a PSS signature that does not verify is refused, and said so");
    printf("    %s\n", why);
    printf("    raw operations asked: %lu\n", raw_calls());
    expect(raw_calls() == 1, "the key was asked once");
    expect(!sign(key, RSA_PKCS1_PSS_PADDING, why, sizeof why) && strstr(why, "declined") != NULL,
           "PSS is declined from then on");
    expect(!oaep_decrypt(key, why, sizeof why) && strstr(why, "declined") != NULL, "so is OAEP");
    expect(raw_calls() == 1, "without asking the key again");
    expect(sign(key, RSA_PKCS1_PADDING, why, sizeof why), "PKCS#1 v1.5 signatures go on");
    EVP_PKEY_free(key);
    return failures == 0 ? 0 : 1;
}
