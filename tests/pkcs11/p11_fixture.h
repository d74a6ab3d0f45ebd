// The module under test, loaded as applications load it (dlopen and
// C_GetFunctionList), over libzephskf-virtual.so and a vkeyd of its own
// with one key holding two applications.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/vk_daemon.h"
#include "zephskf/skf.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <p11-kit/pkcs11.h>

#include "zephskf/pkcs11-sm.h"

namespace zeph::test::p11 {

using Bytes = std::vector<std::uint8_t>;

// Environment creates both applications with these PINs and P11Test logs in with the user one, so
// setup and login cannot drift apart.
inline const char kUserPin[] = "123456";
inline const char kAdminPin[] = "12345678";

// PKCS #11 takes PINs as non-const pointers with a separate length, hence the cast; the
// terminating zero is not counted.
inline CK_UTF8CHAR_PTR pin(const char* p) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(p)); }
inline CK_ULONG pin_len(const char* p) { return static_cast<CK_ULONG>(std::strlen(p)); }

// Loads the module and fetches its function table, throwing if either step fails. The destructor
// finalises but does not unload the library, so pointers taken from f stay valid.
struct Module {
    void* handle = nullptr;
    CK_FUNCTION_LIST* f = nullptr;
    Module() {
        handle = ::dlopen(P11_MODULE_PATH, RTLD_NOW | RTLD_LOCAL);
        if (handle == nullptr) throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
        auto get = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
        if (get == nullptr || get(&f) != CKR_OK) throw std::runtime_error("C_GetFunctionList");
    }
    ~Module() {
        if (f != nullptr) f->C_Finalize(nullptr);
    }
};

// The slots with a token, through the size query and the list.
inline std::vector<CK_SLOT_ID> slot_list(CK_FUNCTION_LIST* f) {
    CK_ULONG n = 0;
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    std::vector<CK_SLOT_ID> ids(n);
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, ids.data(), &n), CKR_OK);
    // The second call sets n again, and it may be lower than the size first reported.
    ids.resize(n);
    return ids;
}

// A certificate of the token's key whose public key info is spki. The
// signature does not matter to the token: a throwaway OpenSSL key signs.
// The public key as OpenSSL reads it from CKA_PUBLIC_KEY_INFO.
inline EVP_PKEY* public_key(const Bytes& spki) {
    // d2i_PUBKEY moves the pointer it is given, so it gets a copy. The caller owns the returned
    // key and must free it; input that does not parse gives null.
    const unsigned char* p = spki.data();
    return d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
}

inline Bytes certificate_for(const Bytes& spki, long serial) {
    const unsigned char* p = spki.data();
    EVP_PKEY* key = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    // Input that does not parse as a public key gives an empty result, which a caller can tell
    // from a certificate.
    if (key == nullptr) return {};
    X509* x = X509_new();
    // X.509 counts versions from zero, so 2 stands for v3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("p11 test"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_set_pubkey(x, key);
    EVP_PKEY* signer = EVP_RSA_gen(1024);
    X509_sign(x, signer, EVP_sha256());
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the output itself, which is why it is released with
    // OPENSSL_free after the copy.
    const int len = i2d_X509(x, &der);
    Bytes out(der, der + len);
    OPENSSL_free(der);
    X509_free(x);
    EVP_PKEY_free(signer);
    EVP_PKEY_free(key);
    return out;
}

// The daemon for the whole binary, with the key set up through SKF itself:
// applications APP and OTHER, each with the PINs above.
class Environment {
public:
    static Environment& get() {
        // Built on first use and kept until the program ends, so the tests in one binary share a
        // daemon and what is stored on its key. If the constructor throws, the next call tries
        // again.
        static Environment e;
        return e;
    }
    VkDaemon& daemon() { return *daemon_; }
    Module& module() { return module_; }

private:
    Environment() {
        VkDaemonOptions o;
        o.binary = VKEYD_PATH;
        daemon_ = std::make_unique<VkDaemon>(std::vector<std::string>{"--key", "serial=P11KEY,label=P11"}, o);
        char names[256] = {};
        ULONG size = sizeof names;
        if (SKF_EnumDev(TRUE, names, &size) != SAR_OK) throw std::runtime_error("no key");
        DEVHANDLE dev = nullptr;
        // ExterAuth reports success as 1, unlike the SKF calls, where success is SAR_OK, which is
        // 0.
        if (SKF_ConnectDev(names, &dev) != SAR_OK || ExterAuth(dev, nullptr) != 1) throw std::runtime_error("auth");
        for (const char* name : {"APP", "OTHER"}) {
            HAPPLICATION app = nullptr;
            if (SKF_CreateApplication(dev, const_cast<LPSTR>(name), const_cast<LPSTR>(kAdminPin), 10,
                                      const_cast<LPSTR>(kUserPin), 10, SECURE_ANYONE_ACCOUNT, &app) != SAR_OK)
                throw std::runtime_error("create application");
            SKF_CloseApplication(app);
        }
        SKF_DisConnectDev(dev);
    }
    // Members are destroyed in reverse order, so the module is finalised while the daemon it talks
    // to is still running. It is also loaded before the constructor body starts the daemon, but
    // first initialised in P11Test::SetUp.
    std::unique_ptr<VkDaemon> daemon_;
    Module module_;
};

// A test with the module initialised, a read-write session on the first
// slot (APP) and the user logged in there.
class P11Test : public ::testing::Test {
protected:
    CK_FUNCTION_LIST* f = nullptr;
    CK_SESSION_HANDLE session = 0;
    std::vector<CK_SLOT_ID> slots;

    void SetUp() override {
        f = Environment::get().module().f;
        ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
        CK_ULONG n = 0;
        ASSERT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
        slots.resize(n);
        ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots.data(), &n), CKR_OK);
        // One slot for each application made by Environment.
        ASSERT_EQ(n, 2u);
        ASSERT_EQ(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
        ASSERT_EQ(f->C_Login(session, CKU_USER, pin(kUserPin), pin_len(kUserPin)), CKR_OK);
    }
    // Finalising closes the sessions and ends the login, so the next test can initialise anew. The
    // daemon is not restarted in between.
    void TearDown() override { f->C_Finalize(nullptr); }

    // A fresh key pair in a new container: the handles of the public and private key.
    std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> generate(const std::string& kind, const std::string& label) {
        // Any RSA kind other than "rsa1024" gets 2048 bits, and any kind that is neither RSA nor
        // "sm2" gets the p192 curve.
        CK_ULONG bits = kind == "rsa1024" ? 1024 : 2048;
        const CK_BYTE p192[] = {0x06, 0x08, 0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x01};
        const CK_BYTE sm2[] = {0x06, 0x08, 0x2A, 0x81, 0x1C, 0xCF, 0x55, 0x01, 0x82, 0x2D};
        std::vector<CK_ATTRIBUTE> pub;
        CK_MECHANISM mech{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
        if (kind.rfind("rsa", 0) == 0) {
            pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
        } else {
            mech.mechanism = CKM_EC_KEY_PAIR_GEN;
            // Both curve arrays are 10 bytes long, so sizeof p192 is right for either.
            pub.push_back({CKA_EC_PARAMS, const_cast<CK_BYTE*>(kind == "sm2" ? sm2 : p192), sizeof p192});
        }
        CK_ATTRIBUTE priv[] = {{CKA_LABEL, const_cast<char*>(label.data()), label.size()}};
        CK_OBJECT_HANDLE hpub = 0, hpriv = 0;
        EXPECT_EQ(f->C_GenerateKeyPair(session, &mech, pub.data(), pub.size(), priv, 1, &hpub, &hpriv), CKR_OK);
        return {hpub, hpriv};
    }

    // An SM4 session key holding value.
    CK_OBJECT_HANDLE sm4_key(const Bytes& value) {
        CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
        CK_KEY_TYPE type = CKK_ZEPH_SM4;
        CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_KEY_TYPE, &type, sizeof type},
                            {CKA_VALUE, const_cast<CK_BYTE*>(value.data()), value.size()}};
        CK_OBJECT_HANDLE key = 0;
        EXPECT_EQ(f->C_CreateObject(session, t, 3, &key), CKR_OK);
        return key;
    }

    Bytes attribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
        CK_ATTRIBUTE a{type, nullptr, 0};
        // The first call, with no buffer, sets only ulValueLen; the second fills a buffer of that
        // size.
        EXPECT_EQ(f->C_GetAttributeValue(session, h, &a, 1), CKR_OK);
        Bytes v(a.ulValueLen);
        a.pValue = v.data();
        EXPECT_EQ(f->C_GetAttributeValue(session, h, &a, 1), CKR_OK);
        return v;
    }

    Bytes sign(CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE key, const Bytes& data, CK_SESSION_HANDLE s = 0) {
        // 0 is PKCS #11's invalid handle, so it can stand for the fixture's own session.
        if (s == 0) s = session;
        CK_MECHANISM mech{m, nullptr, 0};
        EXPECT_EQ(f->C_SignInit(s, &mech, key), CKR_OK);
        CK_ULONG n = 0;
        // Asking for the size does not end the operation, so the second C_Sign needs no new
        // C_SignInit.
        EXPECT_EQ(f->C_Sign(s, const_cast<CK_BYTE*>(data.data()), data.size(), nullptr, &n), CKR_OK);
        Bytes sig(n);
        EXPECT_EQ(f->C_Sign(s, const_cast<CK_BYTE*>(data.data()), data.size(), sig.data(), &n), CKR_OK);
        sig.resize(n);
        return sig;
    }

    CK_RV verify(CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE key, const Bytes& data, const Bytes& sig, CK_SESSION_HANDLE s = 0) {
        if (s == 0) s = session;
        CK_MECHANISM mech{m, nullptr, 0};
        EXPECT_EQ(f->C_VerifyInit(s, &mech, key), CKR_OK);
        // Returned unchecked, so that a test can expect a bad signature to be refused.
        return f->C_Verify(s, const_cast<CK_BYTE*>(data.data()), data.size(), const_cast<CK_BYTE*>(sig.data()), sig.size());
    }
};

}  // namespace zeph::test::p11
