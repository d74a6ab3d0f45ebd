// SM2 and the 192-bit curve through libzephskf-virtual.so and a real vkeyd:
// a signature OpenSSL verifies, a key agreement between two keys, and ECDH.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "daemon_util.h"
#include "e2e/sm2_checks.h"
#include "zephskf/skf.h"

namespace zeph::test {
namespace {

using sm2::Bytes;

LPSTR s(const char* t) { return const_cast<LPSTR>(t); }
BYTE* b(const Bytes& v) { return const_cast<BYTE*>(v.data()); }
ULONG len(const Bytes& v) { return static_cast<ULONG>(v.size()); }

struct Party {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
    ECCPUBLICKEYBLOB sign{};
    sm2::EcKey enc;
};

void open(const char* name, Party* p) {
    ASSERT_EQ(SKF_ConnectDev(const_cast<LPSTR>(name), &p->dev), 0u);
    ASSERT_EQ(ExterAuth(p->dev, nullptr), 1);
    ASSERT_EQ(SKF_CreateApplication(p->dev, s("APP"), s("ADMIN1"), 5, s("123456"), 3, 0xFF, &p->app), 0u);
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(p->app, USER_TYPE, s("123456"), &retry), 0u);
    ASSERT_EQ(SKF_CreateContainer(p->app, s("SM2"), &p->con), 0u);
    ASSERT_EQ(SKF_GenECCKeyPair(p->con, SGD_SM2_1, &p->sign), 0u);
    p->enc = sm2::generate(sm2::kSm2);
    sm2::Envelope env = sm2::make_envelope(sm2::from_blobs(sm2::kSm2, p->sign), p->enc);
    ASSERT_EQ(SKF_ImportECCKeyPair(p->con, env.get()), 0u);
}

Bytes crypt(HANDLE key, const Bytes& in, bool encrypt) {
    BLOCKCIPHERPARAM param{};
    EXPECT_EQ(encrypt ? SKF_EncryptInit(key, param) : SKF_DecryptInit(key, param), 0u);
    Bytes out(in.size() + 16);
    ULONG n = len(out);
    EXPECT_EQ(encrypt ? SKF_Encrypt(key, b(in), len(in), out.data(), &n) : SKF_Decrypt(key, b(in), len(in), out.data(), &n),
              0u);
    out.resize(n);
    return out;
}

TEST(Sm2Daemon, SignatureAgreementAndEcdhOnVkeyd) {
    VkDaemon d({"--key", "serial=SM2A", "--key", "serial=SM2B"}, daemon_options());
    char names[256] = {};
    ULONG size = sizeof names;
    ASSERT_EQ(SKF_EnumDev(1, names, &size), 0u);
    Party a, bob;
    open(names, &a);
    open(names + std::strlen(names) + 1, &bob);

    // The key signs e = SM3(Z || M) computed on the key; OpenSSL verifies M.
    const Bytes id = sm2::text("1234567812345678"), msg = sm2::text("over the daemon");
    HANDLE h = nullptr;
    ASSERT_EQ(SKF_DigestInit(a.dev, SGD_SM3, &a.sign, b(id), len(id), &h), 0u);
    Bytes e(32);
    ULONG n = 32;
    ASSERT_EQ(SKF_Digest(h, b(msg), len(msg), e.data(), &n), 0u);
    ECCSIGNATUREBLOB sig{};
    ASSERT_EQ(SKF_ECCSignData(a.con, b(e), 32, &sig), 0u);
    EXPECT_TRUE(sm2::sm2_verifies_message(sm2::from_blobs(sm2::kSm2, a.sign), id, msg, sm2::raw_signature(sig, 32)));

    // The three-call agreement, one party on each key.
    ECCPUBLICKEYBLOB pub_a = sm2::pub_blob(a.enc), pub_b = sm2::pub_blob(bob.enc), temp_a{}, temp_b{};
    const Bytes id_b = sm2::text("responder");
    HANDLE agreement = nullptr, key_a = nullptr, key_b = nullptr;
    ASSERT_EQ(SKF_GenerateAgreementDataWithECC(a.con, SGD_SM4_ECB, &temp_a, b(id), len(id), &agreement), 0u);
    ASSERT_EQ(SKF_GenerateAgreementDataAndKeyWithECC(bob.con, SGD_SM4_ECB, &pub_a, &temp_a, &temp_b, b(id_b), len(id_b),
                                                     b(id), len(id), &key_b),
              0u);
    ASSERT_EQ(SKF_GenerateKeyWithECC(agreement, &pub_b, &temp_b, b(id_b), len(id_b), &key_a), 0u);
    const Bytes plain = sm2::random_bytes(32);
    EXPECT_EQ(crypt(key_b, crypt(key_a, plain, true), false), plain);

    // ECDH on the 192-bit curve against OpenSSL's point arithmetic.
    ECCPUBLICKEYBLOB gp{};
    ECCPRIVATEKEYBLOB gd{};
    ASSERT_EQ(SKF_GenExtECCKeyPair(a.dev, ZEPH_ECC192, &gp, &gd), 0u);
    const sm2::EcKey peer = sm2::generate(sm2::kP192);
    ECCPUBLICKEYBLOB peer_pub = sm2::pub_blob(peer);
    Bytes shared(48);
    n = 48;
    ASSERT_EQ(SKF_GenECDHKey(a.dev, &peer_pub, nullptr, nullptr, &gd, shared.data(), &n), 0u);
    EXPECT_EQ(shared, sm2::shared_point(sm2::kP192, peer.d, sm2::from_blobs(sm2::kP192, gp)));
}

}  // namespace
}  // namespace zeph::test
