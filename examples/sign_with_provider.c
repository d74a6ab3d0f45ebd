/*
 * sign_with_provider: signs a file with a key on a token through the
 * OpenSSL provider: the key is opened by its skf: URI with OSSL_STORE_open
 * and used with EVP_DigestSign, as any other key would be.
 *
 *   cc -std=c99 sign_with_provider.c $(pkg-config --cflags --libs libcrypto) -o sign_with_provider
 *   OPENSSL_MODULES=/usr/lib/x86_64-linux-gnu/ossl-modules \
 *     ./sign_with_provider 'skf:app=DEMO-APP;container=signer' order.txt order.sig
 *
 * RSA keys sign PKCS#1 v1.5 with SHA-256, SM2 keys with SM3 and the default
 * identity. The PIN is asked on the terminal, or read from the file named by
 * pin-source=file:PATH in the URI.
 */
#include <stdio.h>
#include <stdlib.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/store.h>
#include <openssl/ui.h>

static EVP_PKEY *load_key(const char *uri)
{
    EVP_PKEY *key = NULL;
    OSSL_STORE_CTX *store = OSSL_STORE_open(uri, UI_OpenSSL(), NULL, NULL, NULL);

    if (store == NULL)
        return NULL;
    OSSL_STORE_expect(store, OSSL_STORE_INFO_PKEY);
    while (key == NULL && !OSSL_STORE_eof(store)) {
        OSSL_STORE_INFO *info = OSSL_STORE_load(store);

        if (info == NULL)
            break;
        if (OSSL_STORE_INFO_get_type(info) == OSSL_STORE_INFO_PKEY)
            key = OSSL_STORE_INFO_get1_PKEY(info);
        OSSL_STORE_INFO_free(info);
    }
    OSSL_STORE_close(store);
    return key;
}

static unsigned char *read_file(const char *path, size_t *len)
{
    FILE *f = fopen(path, "rb");
    unsigned char *data = NULL;
    long size;

    if (f == NULL)
        return NULL;
    if (fseek(f, 0, SEEK_END) == 0 && (size = ftell(f)) >= 0 && fseek(f, 0, SEEK_SET) == 0) {
        data = malloc((size_t)size + 1);
        if (data != NULL && fread(data, 1, (size_t)size, f) != (size_t)size) {
            free(data);
            data = NULL;
        }
        *len = (size_t)size;
    }
    fclose(f);
    return data;
}

int main(int argc, char **argv)
{
    const char *provider = getenv("ZEPHSKF_PROVIDER");
    EVP_PKEY *key = NULL;
    EVP_MD_CTX *md = NULL;
    unsigned char *data = NULL, *sig = NULL;
    size_t len = 0, siglen = 0;
    FILE *out = NULL;
    int status = 1;

    if (argc != 4) {
        fprintf(stderr, "usage: sign_with_provider URI FILE SIGFILE\n");
        return 2;
    }
    /* The default provider does the hashing and everything that is not the key's. */
    if (OSSL_PROVIDER_load(NULL, "default") == NULL
        || OSSL_PROVIDER_load(NULL, provider != NULL ? provider : "zephskf-provider") == NULL)
        goto done;
    if ((key = load_key(argv[1])) == NULL) {
        fprintf(stderr, "no key at %s\n", argv[1]);
        goto done;
    }
    if ((data = read_file(argv[2], &len)) == NULL) {
        fprintf(stderr, "cannot read %s\n", argv[2]);
        goto done;
    }
    /* No digest named: the key's own default, SHA-256 for RSA, SM3 for SM2. */
    md = EVP_MD_CTX_new();
    if (md == NULL || EVP_DigestSignInit_ex(md, NULL, NULL, NULL, NULL, key, NULL) != 1
        || EVP_DigestSign(md, NULL, &siglen, data, len) != 1 || (sig = malloc(siglen)) == NULL
        || EVP_DigestSign(md, sig, &siglen, data, len) != 1)
        goto done;
    if ((out = fopen(argv[3], "wb")) == NULL || fwrite(sig, 1, siglen, out) != siglen)
        goto done;
    printf("%zu-byte signature written to %s\n", siglen, argv[3]);
    status = 0;
done:
    if (out != NULL && fclose(out) != 0)
        status = 1;
    if (status != 0)
        ERR_print_errors_fp(stderr);
    free(sig);
    free(data);
    EVP_MD_CTX_free(md);
    EVP_PKEY_free(key);
    return status;
}
