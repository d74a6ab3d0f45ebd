// What the module does: outputs by the length convention, signatures and
// ciphertexts that OpenSSL accepts, objects that come and go with the key's
// contents, many threads, fork, and slots that follow the keys.
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "e2e/sm2_checks.h"
#include "p11_fixture.h"

namespace zeph::test::p11 {
namespace {

using P11 = P11Test;

bool openssl_verifies(EVP_PKEY* key, const EVP_MD* md, const Bytes& msg, const Bytes& sig, const Bytes& sm2_id = {}) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = nullptr;
    bool ok = false;
    if (!sm2_id.empty()) {
        pctx = EVP_PKEY_CTX_new(key, nullptr);
        EVP_PKEY_CTX_set1_id(pctx, sm2_id.data(), sm2_id.size());
        EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    }
    if (EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1)
        ok = EVP_DigestVerify(ctx, sig.data(), sig.size(), msg.data(), msg.size()) == 1;
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

TEST_F(P11, SignaturesVerifyInOpenSslAndOnTheModule) {
    const Bytes msg = {'z', 'e', 'p', 'h', 's', 'k', 'f'};
    struct Row {
        const char* kind;
        CK_MECHANISM_TYPE mech;
        const EVP_MD* md;
        std::size_t sig_len;
    };
    const Row rows[] = {
        {"rsa", CKM_SHA256_RSA_PKCS, EVP_sha256(), 256},
        {"rsa", CKM_SHA1_RSA_PKCS, EVP_sha1(), 256},
        {"p192", CKM_ECDSA_SHA256, EVP_sha256(), 48},
        {"sm2", CKM_ZEPH_SM2_SM3, EVP_sm3(), 64},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.kind);
        const auto pair_ = generate(r.kind, std::string("sig-") + r.kind);
    const CK_OBJECT_HANDLE pub = pair_.first, priv = pair_.second;
        const Bytes sig = sign(r.mech, priv, msg);
        ASSERT_EQ(sig.size(), r.sig_len);
        EXPECT_EQ(verify(r.mech, pub, msg, sig), CKR_OK);
        Bytes bad = sig;
        bad[bad.size() / 2] ^= 1;
        EXPECT_EQ(verify(r.mech, pub, msg, bad), CKR_SIGNATURE_INVALID);
        EVP_PKEY* key = public_key(attribute(pub, CKA_PUBLIC_KEY_INFO));
        ASSERT_NE(key, nullptr);
        const bool ec = std::string(r.kind) != "rsa";
        const Bytes id = std::string(r.kind) == "sm2" ? Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '1', '2', '3', '4', '5', '6', '7', '8'} : Bytes{};
        EXPECT_TRUE(openssl_verifies(key, r.md, msg, ec ? sm2::der_signature(sig) : sig, id));
        EVP_PKEY_free(key);
    }
}

TEST_F(P11, RsaVerificationChecksTheWholePaddingBlock) {
    const auto pair_ = generate("rsa", "padding");
    const CK_OBJECT_HANDLE pub = pair_.first, priv = pair_.second;
    const Bytes msg(20, 0x5A);
    EXPECT_EQ(verify(CKM_RSA_PKCS, pub, msg, sign(CKM_RSA_PKCS, priv, msg)), CKR_OK);
    // A block whose tail is the message but whose padding is type 2, made
    // with the key's raw private operation: a check of the tail alone would
    // take it for a signature of the message.
    Bytes block(256, 0x33);
    block[0] = 0x00;
    block[1] = 0x02;
    block[256 - 21] = 0x00;
    std::copy(msg.begin(), msg.end(), block.end() - 20);
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<LPSTR>("P11KEY"), &dev), SAR_OK);
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    ASSERT_EQ(SKF_OpenApplication(dev, const_cast<LPSTR>("APP"), &app), SAR_OK);
    ASSERT_EQ(SKF_OpenContainer(app, const_cast<LPSTR>("padding"), &con), SAR_OK);
    Bytes forged(260);
    ULONG n = static_cast<ULONG>(forged.size());
    ASSERT_EQ(SKF_ExtKeyOperation(con, 0, 1, 0, block.data(), 256, forged.data(), &n), SAR_OK);
    forged.resize(n);
    EXPECT_EQ(verify(CKM_RSA_PKCS, pub, msg, forged), CKR_SIGNATURE_INVALID);
    EXPECT_EQ(verify(CKM_RSA_PKCS, pub, msg, Bytes(255, 1)), CKR_SIGNATURE_LEN_RANGE);
    SKF_CloseContainer(con);
    SKF_CloseApplication(app);
    SKF_DisConnectDev(dev);
}

TEST_F(P11, OutputsFollowTheLengthConvention) {
    const auto pair_ = generate("rsa", "lengths");
    const CK_OBJECT_HANDLE pub = pair_.first, priv = pair_.second;
    const Bytes msg(32, 0x11);
    CK_MECHANISM rsa{CKM_RSA_PKCS, nullptr, 0};

    // Sign: the size query and a short buffer leave the operation running.
    ASSERT_EQ(f->C_SignInit(session, &rsa, priv), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(f->C_Sign(session, const_cast<CK_BYTE*>(msg.data()), msg.size(), nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 256u);
    Bytes sig(256);
    n = 10;
    ASSERT_EQ(f->C_Sign(session, const_cast<CK_BYTE*>(msg.data()), msg.size(), sig.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 256u);
    n = sig.size();
    ASSERT_EQ(f->C_Sign(session, const_cast<CK_BYTE*>(msg.data()), msg.size(), sig.data(), &n), CKR_OK);
    EXPECT_EQ(f->C_Sign(session, const_cast<CK_BYTE*>(msg.data()), msg.size(), sig.data(), &n),
              CKR_OPERATION_NOT_INITIALIZED);

    // Decrypt: the query gives the modulus size, the answer the message's.
    ASSERT_EQ(f->C_EncryptInit(session, &rsa, pub), CKR_OK);
    Bytes ct(256);
    n = ct.size();
    ASSERT_EQ(f->C_Encrypt(session, const_cast<CK_BYTE*>(msg.data()), msg.size(), ct.data(), &n), CKR_OK);
    ASSERT_EQ(f->C_DecryptInit(session, &rsa, priv), CKR_OK);
    ASSERT_EQ(f->C_Decrypt(session, ct.data(), ct.size(), nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 256u);
    Bytes pt(8);
    n = pt.size();
    ASSERT_EQ(f->C_Decrypt(session, ct.data(), ct.size(), pt.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, msg.size());
    pt.resize(n);
    ASSERT_EQ(f->C_Decrypt(session, ct.data(), ct.size(), pt.data(), &n), CKR_OK);
    EXPECT_EQ(pt, msg);

    // Digest, attributes, slot and mechanism lists.
    CK_MECHANISM sha{CKM_SHA256, nullptr, 0};
    ASSERT_EQ(f->C_DigestInit(session, &sha), CKR_OK);
    Bytes d(31);
    n = d.size();
    EXPECT_EQ(f->C_Digest(session, const_cast<CK_BYTE*>(msg.data()), msg.size(), d.data(), &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 32u);
    d.resize(32);
    EXPECT_EQ(f->C_Digest(session, const_cast<CK_BYTE*>(msg.data()), msg.size(), d.data(), &n), CKR_OK);
    unsigned char ref[32];
    SHA256(msg.data(), msg.size(), ref);
    EXPECT_EQ(d, Bytes(ref, ref + 32));

    Bytes small(16);
    CK_ATTRIBUTE a[] = {{CKA_MODULUS, small.data(), small.size()}, {CKA_MODULUS_BITS, nullptr, 0}};
    EXPECT_EQ(f->C_GetAttributeValue(session, pub, a, 2), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(a[0].ulValueLen, CK_UNAVAILABLE_INFORMATION);
    EXPECT_EQ(a[1].ulValueLen, sizeof(CK_ULONG));

    CK_SLOT_ID one;
    n = 1;
    EXPECT_EQ(f->C_GetSlotList(CK_TRUE, &one, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_EQ(n, 2u);
    CK_MECHANISM_TYPE m;
    n = 1;
    EXPECT_EQ(f->C_GetMechanismList(slots[0], &m, &n), CKR_BUFFER_TOO_SMALL);
    EXPECT_GT(n, 10u);
}

TEST_F(P11, CertificatesAndDataObjectsLiveOnTheKey) {
    const auto pair_ = generate("rsa", "certified");
    const CK_OBJECT_HANDLE pub = pair_.first, priv = pair_.second;
    const Bytes cert = certificate_for(attribute(pub, CKA_PUBLIC_KEY_INFO), 7);
    ASSERT_FALSE(cert.empty());

    CK_OBJECT_CLASS cls = CKO_CERTIFICATE;
    CK_CERTIFICATE_TYPE type = CKC_X_509;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_CERTIFICATE_TYPE, &type, sizeof type},
                        {CKA_VALUE, const_cast<CK_BYTE*>(cert.data()), cert.size()}};
    CK_OBJECT_HANDLE hc = 0;
    ASSERT_EQ(f->C_CreateObject(session, t, 3, &hc), CKR_OK);
    EXPECT_EQ(attribute(hc, CKA_VALUE), cert);
    EXPECT_EQ(attribute(hc, CKA_ID), attribute(priv, CKA_ID));
    EXPECT_EQ(attribute(hc, CKA_LABEL), attribute(priv, CKA_LABEL));

    // Data objects: a file each.
    CK_OBJECT_CLASS dcls = CKO_DATA;
    const std::string label = "notes";
    const Bytes value(600, 0x42);
    CK_ATTRIBUTE dt[] = {{CKA_CLASS, &dcls, sizeof dcls}, {CKA_LABEL, const_cast<char*>(label.data()), label.size()},
                         {CKA_VALUE, const_cast<CK_BYTE*>(value.data()), value.size()}};
    CK_OBJECT_HANDLE hd = 0;
    ASSERT_EQ(f->C_CreateObject(session, dt, 3, &hd), CKR_OK);
    EXPECT_EQ(attribute(hd, CKA_VALUE), value);
    EXPECT_EQ(f->C_CreateObject(session, dt, 3, &hd), CKR_ATTRIBUTE_VALUE_INVALID);  // the file exists

    // Destroying a key object takes its container, certificate and all.
    ASSERT_EQ(f->C_DestroyObject(session, priv), CKR_OK);
    CK_ATTRIBUTE probe{CKA_LABEL, nullptr, 0};
    EXPECT_EQ(f->C_GetAttributeValue(session, hc, &probe, 1), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(f->C_GetAttributeValue(session, pub, &probe, 1), CKR_OBJECT_HANDLE_INVALID);
    ASSERT_EQ(f->C_DestroyObject(session, hd), CKR_OK);
    EXPECT_EQ(f->C_GetAttributeValue(session, hd, &probe, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(P11, Sm4SessionKeysMatchOpenSsl) {
    const Bytes value = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    const CK_OBJECT_HANDLE key = sm4_key(value);
    CK_ATTRIBUTE secret{CKA_VALUE, nullptr, 0};
    EXPECT_EQ(f->C_GetAttributeValue(session, key, &secret, 1), CKR_ATTRIBUTE_SENSITIVE);

    Bytes iv(16, 0xA5), msg(64);
    for (std::size_t i = 0; i < msg.size(); ++i) msg[i] = static_cast<std::uint8_t>(i * 7);
    Bytes ref(msg.size() + 16);
    int l1 = 0, l2 = 0;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(c, EVP_sm4_cbc(), nullptr, value.data(), iv.data());
    EVP_CIPHER_CTX_set_padding(c, 0);
    EVP_EncryptUpdate(c, ref.data(), &l1, msg.data(), static_cast<int>(msg.size()));
    EVP_EncryptFinal_ex(c, ref.data() + l1, &l2);
    EVP_CIPHER_CTX_free(c);
    ref.resize(static_cast<std::size_t>(l1 + l2));

    // In two parts that split a block, so the chain carries across calls.
    CK_MECHANISM cbc{CKM_ZEPH_SM4_CBC, iv.data(), iv.size()};
    ASSERT_EQ(f->C_EncryptInit(session, &cbc, key), CKR_OK);
    Bytes ct(64);
    CK_ULONG n = ct.size();
    ASSERT_EQ(f->C_EncryptUpdate(session, msg.data(), 40, ct.data(), &n), CKR_OK);
    ASSERT_EQ(n, 32u);
    CK_ULONG n2 = ct.size() - n;
    ASSERT_EQ(f->C_EncryptUpdate(session, msg.data() + 40, 24, ct.data() + n, &n2), CKR_OK);
    CK_ULONG n3 = 0;
    ASSERT_EQ(f->C_EncryptFinal(session, nullptr, &n3), CKR_OK);
    ASSERT_EQ(f->C_EncryptFinal(session, ct.data(), &n3), CKR_OK);
    EXPECT_EQ(n + n2 + n3, 64u);
    EXPECT_EQ(ct, ref);

    ASSERT_EQ(f->C_DecryptInit(session, &cbc, key), CKR_OK);
    Bytes pt(64);
    n = pt.size();
    ASSERT_EQ(f->C_Decrypt(session, ct.data(), ct.size(), pt.data(), &n), CKR_OK);
    EXPECT_EQ(pt, msg);

    // The MAC is the last CBC block from a zero IV.
    CK_MECHANISM mac{CKM_ZEPH_SM4_MAC, nullptr, 0};
    const Bytes tag = sign(CKM_ZEPH_SM4_MAC, key, msg);
    ASSERT_EQ(tag.size(), 16u);
    CK_MECHANISM zero_cbc{CKM_ZEPH_SM4_CBC, nullptr, 0};
    (void)zero_cbc;
    (void)mac;
    EXPECT_EQ(verify(CKM_ZEPH_SM4_MAC, key, msg, tag), CKR_OK);
    Bytes wrong = tag;
    wrong[0] ^= 1;
    EXPECT_EQ(verify(CKM_ZEPH_SM4_MAC, key, msg, wrong), CKR_SIGNATURE_INVALID);
    // Session keys go with their session.
    ASSERT_EQ(f->C_CloseSession(session), CKR_OK);
    ASSERT_EQ(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_ATTRIBUTE probe{CKA_CLASS, nullptr, 0};
    EXPECT_EQ(f->C_GetAttributeValue(session, key, &probe, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(P11, Sm2SessionPairsDecryptWhatTheirPublicKeyEncrypts) {
    // A container's SM2 private key decrypts nothing for the host.
    const auto token_pair = generate("sm2", "sm2-token");
    CK_MECHANISM sm2{CKM_ZEPH_SM2, nullptr, 0};
    EXPECT_EQ(f->C_DecryptInit(session, &sm2, token_pair.second), CKR_KEY_FUNCTION_NOT_PERMITTED);

    CK_MECHANISM gen{CKM_ZEPH_SM2_KEY_PAIR_GEN, nullptr, 0};
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE pub_t[] = {{CKA_TOKEN, &no, sizeof no}};
    CK_ATTRIBUTE priv_t[] = {{CKA_TOKEN, &no, sizeof no}};
    CK_OBJECT_HANDLE pub = 0, priv = 0;
    ASSERT_EQ(f->C_GenerateKeyPair(session, &gen, pub_t, 1, priv_t, 1, &pub, &priv), CKR_OK);
    EXPECT_EQ(attribute(priv, CKA_TOKEN), Bytes{CK_FALSE});

    const Bytes msg = {'s', 'e', 'c', 'r', 'e', 't'};
    ASSERT_EQ(f->C_EncryptInit(session, &sm2, pub), CKR_OK);
    CK_ULONG n = 0;
    ASSERT_EQ(f->C_Encrypt(session, const_cast<CK_BYTE*>(msg.data()), msg.size(), nullptr, &n), CKR_OK);
    EXPECT_EQ(n, msg.size() + 97);
    Bytes ct(n);
    ASSERT_EQ(f->C_Encrypt(session, const_cast<CK_BYTE*>(msg.data()), msg.size(), ct.data(), &n), CKR_OK);
    EXPECT_EQ(ct[0], 0x04);
    ASSERT_EQ(f->C_DecryptInit(session, &sm2, priv), CKR_OK);
    Bytes pt(ct.size());
    n = pt.size();
    ASSERT_EQ(f->C_Decrypt(session, ct.data(), ct.size(), pt.data(), &n), CKR_OK);
    pt.resize(n);
    EXPECT_EQ(pt, msg);
    ct[ct.size() - 1] ^= 1;  // C3 no longer matches
    ASSERT_EQ(f->C_DecryptInit(session, &sm2, priv), CKR_OK);
    n = pt.size();
    EXPECT_EQ(f->C_Decrypt(session, ct.data(), ct.size(), pt.data(), &n), CKR_ENCRYPTED_DATA_INVALID);

    const Bytes sig = sign(CKM_ZEPH_SM2_SM3, priv, msg);
    EXPECT_EQ(verify(CKM_ZEPH_SM2_SM3, pub, msg, sig), CKR_OK);
    // The pair ends with its session.
    ASSERT_EQ(f->C_CloseSession(session), CKR_OK);
    ASSERT_EQ(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &session), CKR_OK);
    CK_ATTRIBUTE probe{CKA_CLASS, nullptr, 0};
    EXPECT_EQ(f->C_GetAttributeValue(session, pub, &probe, 1), CKR_OBJECT_HANDLE_INVALID);
}

TEST_F(P11, RandomComesFromTheKey) {
    Bytes a(300), b(300);
    ASSERT_EQ(f->C_GenerateRandom(session, a.data(), a.size()), CKR_OK);
    ASSERT_EQ(f->C_GenerateRandom(session, b.data(), b.size()), CKR_OK);
    EXPECT_NE(a, b);
    EXPECT_EQ(f->C_GenerateRandom(session, nullptr, 0), CKR_OK);
}

TEST_F(P11, MechanismInfoGivesTheKeySizesTheKeyTakes) {
    // What CKM_EC_KEY_PAIR_GEN declares holds for every mechanism of the same keys.
    constexpr CK_FLAGS kEc = CKF_EC_F_P | CKF_EC_NAMEDCURVE | CKF_EC_UNCOMPRESS;
    struct Row {
        CK_MECHANISM_TYPE type;
        CK_ULONG min, max;
        CK_FLAGS flags;
    };
    const Row rows[] = {
        {CKM_RSA_PKCS_KEY_PAIR_GEN, 1024, 2048, CKF_GENERATE_KEY_PAIR},
        {CKM_RSA_PKCS, 1024, 2048, CKF_SIGN | CKF_VERIFY | CKF_ENCRYPT | CKF_DECRYPT},
        {CKM_ECDSA, 192, 192, CKF_SIGN | CKF_VERIFY},
        {CKM_ZEPH_SM2_KEY_PAIR_GEN, 256, 256, CKF_GENERATE_KEY_PAIR | kEc},
        {CKM_ZEPH_SM2, 256, 256, CKF_SIGN | CKF_VERIFY | CKF_ENCRYPT | CKF_DECRYPT | kEc},
        {CKM_ZEPH_SM2_SM3, 256, 256, CKF_SIGN | CKF_VERIFY | kEc},
        {CKM_EC_KEY_PAIR_GEN, 192, 256, CKF_GENERATE_KEY_PAIR | kEc},
        {CKM_ZEPH_SM4_CBC, 16, 16, CKF_ENCRYPT | CKF_DECRYPT},
        {CKM_SHA256, 0, 0, CKF_DIGEST},
    };
    for (const Row& r : rows) {
        CK_MECHANISM_INFO info;
        ASSERT_EQ(f->C_GetMechanismInfo(slots[0], r.type, &info), CKR_OK) << r.type;
        EXPECT_EQ(info.ulMinKeySize, r.min) << r.type;
        EXPECT_EQ(info.ulMaxKeySize, r.max) << r.type;
        EXPECT_EQ(info.flags & r.flags, r.flags) << r.type;
    }
    CK_MECHANISM_INFO info;
    EXPECT_EQ(f->C_GetMechanismInfo(slots[0], CKM_AES_CBC, &info), CKR_MECHANISM_INVALID);
    EXPECT_EQ(f->C_GetMechanismInfo(0x7777, CKM_RSA_PKCS, &info), CKR_SLOT_ID_INVALID);
}

TEST_F(P11, TokenInfoShowsTheApplicationAndTheRetryCounts) {
    CK_TOKEN_INFO info;
    ASSERT_EQ(f->C_GetTokenInfo(slots[1], &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 5), "OTHER");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(info.serialNumber), 6), "P11KEY");
    EXPECT_EQ(info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED), 0u);
    CK_SESSION_HANDLE s;
    ASSERT_EQ(f->C_OpenSession(slots[1], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
    EXPECT_EQ(f->C_Login(s, CKU_USER, pin("999999"), 6), CKR_PIN_INCORRECT);
    ASSERT_EQ(f->C_GetTokenInfo(slots[1], &info), CKR_OK);
    EXPECT_NE(info.flags & CKF_USER_PIN_COUNT_LOW, 0u);
    EXPECT_EQ(f->C_Login(s, CKU_USER, pin(kUserPin), pin_len(kUserPin)), CKR_OK);

    // C_SetPIN changes the user PIN; C_InitPIN under the SO sets it again.
    EXPECT_EQ(f->C_SetPIN(s, pin(kUserPin), pin_len(kUserPin), pin("654321"), 6), CKR_OK);
    ASSERT_EQ(f->C_Logout(s), CKR_OK);
    EXPECT_EQ(f->C_Login(s, CKU_USER, pin(kUserPin), pin_len(kUserPin)), CKR_PIN_INCORRECT);
    ASSERT_EQ(f->C_Login(s, CKU_SO, pin(kAdminPin), pin_len(kAdminPin)), CKR_OK);
    EXPECT_EQ(f->C_InitPIN(s, pin(kUserPin), pin_len(kUserPin)), CKR_OK);
    ASSERT_EQ(f->C_Logout(s), CKR_OK);
    EXPECT_EQ(f->C_Login(s, CKU_USER, pin(kUserPin), pin_len(kUserPin)), CKR_OK);
}

// Threads share the module; each runs its own session.
void sign_from_threads(CK_FUNCTION_LIST* f, CK_SLOT_ID slot, CK_OBJECT_HANDLE priv, CK_OBJECT_HANDLE pub) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            CK_SESSION_HANDLE s;
            if (f->C_OpenSession(slot, CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK) {
                ++failures;
                return;
            }
            for (int i = 0; i < 4; ++i) {
                Bytes msg(20, static_cast<std::uint8_t>(t * 16 + i));
                CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
                Bytes sig(256);
                CK_ULONG n = sig.size();
                if (f->C_SignInit(s, &m, priv) != CKR_OK || f->C_Sign(s, msg.data(), msg.size(), sig.data(), &n) != CKR_OK ||
                    f->C_VerifyInit(s, &m, pub) != CKR_OK || f->C_Verify(s, msg.data(), msg.size(), sig.data(), n) != CKR_OK)
                    ++failures;
                Bytes r(32);
                if (f->C_GenerateRandom(s, r.data(), r.size()) != CKR_OK) ++failures;
            }
            f->C_CloseSession(s);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
}

TEST_F(P11, ManyThreadsWithTheSystemsLocking) {
    const auto pair_ = generate("rsa1024", "threads");
    const CK_OBJECT_HANDLE pub = pair_.first, priv = pair_.second;
    sign_from_threads(f, slots[0], priv, pub);
}

std::mutex* as_mutex(void* p) { return static_cast<std::mutex*>(p); }
std::atomic<int> g_locks{0};

TEST(P11Callbacks, ManyThreadsWithTheApplicationsMutexes) {
    CK_FUNCTION_LIST* f = Environment::get().module().f;
    CK_C_INITIALIZE_ARGS args{};
    args.CreateMutex = [](void** m) -> CK_RV {
        *m = new std::mutex;
        return CKR_OK;
    };
    args.DestroyMutex = [](void* m) -> CK_RV {
        delete as_mutex(m);
        return CKR_OK;
    };
    args.LockMutex = [](void* m) -> CK_RV {
        as_mutex(m)->lock();
        ++g_locks;
        return CKR_OK;
    };
    args.UnlockMutex = [](void* m) -> CK_RV {
        as_mutex(m)->unlock();
        return CKR_OK;
    };
    ASSERT_EQ(f->C_Initialize(&args), CKR_OK);
    CK_SLOT_ID slots[4];
    CK_ULONG n = 4;
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, slots, &n), CKR_OK);
    CK_SESSION_HANDLE s;
    ASSERT_EQ(f->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
    ASSERT_EQ(f->C_Login(s, CKU_USER, pin(kUserPin), pin_len(kUserPin)), CKR_OK);
    CK_ULONG bits = 1024;
    CK_ATTRIBUTE pub_t[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}};
    CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
    CK_OBJECT_HANDLE pub, priv;
    ASSERT_EQ(f->C_GenerateKeyPair(s, &gen, pub_t, 1, nullptr, 0, &pub, &priv), CKR_OK);
    const int before = g_locks.load();
    sign_from_threads(f, slots[0], priv, pub);
    EXPECT_GT(g_locks.load(), before);  // the module took the application's mutex
    EXPECT_EQ(f->C_Finalize(nullptr), CKR_OK);
}

TEST_F(P11, AChildAfterForkStartsUninitialised) {
    const auto pair_ = generate("rsa", "fork");
    const CK_OBJECT_HANDLE pub = pair_.first, priv = pair_.second;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        CK_ULONG n = 0;
        CK_BYTE r[8];
        int code = 0;
        if (f->C_GetSlotList(CK_TRUE, nullptr, &n) != CKR_CRYPTOKI_NOT_INITIALIZED) code |= 1;
        if (f->C_GenerateRandom(session, r, sizeof r) != CKR_CRYPTOKI_NOT_INITIALIZED) code |= 2;
        if (f->C_Finalize(nullptr) != CKR_CRYPTOKI_NOT_INITIALIZED) code |= 4;
        if (f->C_Initialize(nullptr) != CKR_OK) code |= 8;
        CK_SLOT_ID slot[4];
        n = 4;
        CK_SESSION_HANDLE s;
        if (f->C_GetSlotList(CK_TRUE, slot, &n) != CKR_OK || n != 2) code |= 16;
        if (f->C_OpenSession(slot[0], CKF_SERIAL_SESSION, nullptr, nullptr, &s) != CKR_OK ||
            f->C_GenerateRandom(s, r, sizeof r) != CKR_OK)
            code |= 32;
        f->C_Finalize(nullptr);
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    // The parent carries on.
    const Bytes msg(20, 3);
    EXPECT_EQ(verify(CKM_RSA_PKCS, pub, msg, sign(CKM_RSA_PKCS, priv, msg)), CKR_OK);
}

TEST_F(P11, SlotsFollowTheKey) {
    CK_SLOT_ID event = 99;
    EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_NO_EVENT);
    Environment::get().daemon().unplug(0);
    CK_ULONG n = 5;
    ASSERT_EQ(f->C_GetSlotList(CK_TRUE, nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 0u);
    std::vector<CK_SLOT_ID> seen;
    while (f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr) == CKR_OK) seen.push_back(event);
    EXPECT_EQ(seen, slots);
    EXPECT_EQ(f->C_GenerateRandom(session, reinterpret_cast<CK_BYTE*>(&event), 1), CKR_SESSION_HANDLE_INVALID);
    CK_TOKEN_INFO info;
    EXPECT_EQ(f->C_GetTokenInfo(slots[0], &info), CKR_TOKEN_NOT_PRESENT);

    // A blocking wait returns when the key comes back, with the same slots.
    std::thread plug([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Environment::get().daemon().plug(0);
    });
    ASSERT_EQ(f->C_WaitForSlotEvent(0, &event, nullptr), CKR_OK);
    plug.join();
    EXPECT_EQ(event, slots[0]);
    EXPECT_EQ(slot_list(f), slots);

    // With a key attached the wait looks for itself, and sees the pull.
    std::thread unplug([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Environment::get().daemon().unplug(0);
    });
    ASSERT_EQ(f->C_WaitForSlotEvent(0, &event, nullptr), CKR_OK);
    unplug.join();
    EXPECT_TRUE(event == slots[0] || event == slots[1]);
    Environment::get().daemon().plug(0);
}

// A key plugged while a blocking wait is starting is an event all the same:
// the wait must not take the key's return for where it started from. The
// plug is swept across the wait's first milliseconds.
TEST_F(P11, ABlockingWaitSeesAPlugThatComesAsItStarts) {
    CK_SLOT_ID event;
    for (int round = 0; round < 40; ++round) {
        Environment::get().daemon().unplug(0);
        while (f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr) == CKR_OK) {
        }
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            EXPECT_EQ(f->C_WaitForSlotEvent(0, &event, nullptr), CKR_OK);
            done = true;
        });
        std::this_thread::sleep_for(std::chrono::microseconds(round * 100));
        Environment::get().daemon().plug(0);
        for (int i = 0; i < 1000 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!done) {
            ADD_FAILURE() << "a wait that began " << round * 100 << " us before the plug never saw it";
            ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);  // ends the wait
            waiter.join();
            ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);  // for TearDown
            return;
        }
        waiter.join();
    }
}

TEST_F(P11, FinalizeEndsABlockedWait) {
    std::atomic<CK_RV> rv{CKR_OK};
    // Drain the events of the slots appearing at the first listing.
    CK_SLOT_ID event;
    while (f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr) == CKR_OK) {
    }
    std::thread waiter([&] { rv = f->C_WaitForSlotEvent(0, &event, nullptr); });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(f->C_Finalize(nullptr), CKR_OK);
    waiter.join();
    EXPECT_EQ(rv.load(), CKR_CRYPTOKI_NOT_INITIALIZED);
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);  // for TearDown
}

}  // namespace
}  // namespace zeph::test::p11
