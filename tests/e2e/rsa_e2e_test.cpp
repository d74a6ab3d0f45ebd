// Containers, certificates and RSA end to end: the library's exports driving
// the virtual key in-process, every result checked by OpenSSL on its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "e2e/rsa_checks.h"
#include "e2e/session.h"
#include "frame/process.h"
#include "support/fake_platform.h"
#include "support/vk_inprocess.h"
#include "zephskf/skf.h"

namespace zeph {
namespace {

using test::rsa::Bytes;
namespace ossl = test::rsa;

LPSTR s(const char* text) { return const_cast<LPSTR>(text); }

class RsaE2E : public ::testing::Test {
protected:
    void SetUp() override {
        bus = test::vk::make_bus(1);
        test::install_fakes_with(std::make_unique<test::vk::BusRef>(*bus));
        test::open_logged_in_app(&dev, &app);
        ASSERT_EQ(SKF_CreateContainer(app, s("RSA"), &con), 0u);
    }
    void TearDown() override { test::install_fakes(); }

    vkey::VirtualKey& key() { return *bus->key_at(0); }

    Bytes sign(const Bytes& data) {
        Bytes sig(260);
        ULONG len = static_cast<ULONG>(sig.size());
        EXPECT_EQ(SKF_RSASignData(con, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), sig.data(), &len), 0u);
        sig.resize(len);
        return sig;
    }

    std::unique_ptr<vkey::VirtualBus> bus;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
};

TEST_F(RsaE2E, GeneratedPairSignsWhatOpenSSLVerifies) {
    ULONG type = 9;
    ASSERT_EQ(SKF_GetContainerType(con, &type), 0u);
    EXPECT_EQ(type, 0u);
    RSAPUBLICKEYBLOB pub{};
    ASSERT_EQ(SKF_GenRSAKeyPair(con, 2048, &pub), 0u);
    EXPECT_EQ(pub.BitLen, 2048u);
    ASSERT_EQ(SKF_GetContainerType(con, &type), 0u);
    EXPECT_EQ(type, 1u);

    const Bytes info = ossl::sha256_digest_info("the message");
    const Bytes sig = sign(info);
    ASSERT_EQ(sig.size(), 256u);
    ossl::Pkey k = ossl::from_public_blob(pub);
    EXPECT_TRUE(ossl::verifies(k.get(), "the message", sig));
    EXPECT_FALSE(ossl::verifies(k.get(), "another message", sig));

    // The library's own verification agrees, and refuses a forgery.
    EXPECT_EQ(SKF_RSAVerify(dev, &pub, const_cast<BYTE*>(info.data()), 51, const_cast<BYTE*>(sig.data()), 256), 0u);
    Bytes bad = sig;
    bad[100] ^= 1;
    EXPECT_EQ(SKF_RSAVerify(dev, &pub, const_cast<BYTE*>(info.data()), 51, bad.data(), 256), 0x0A000001u);

    // Private-key use needs the user PIN.
    ASSERT_EQ(SKF_ClearSecureState(app), 0u);
    Bytes out(260);
    ULONG len = 0;
    EXPECT_EQ(SKF_RSASignData(con, const_cast<BYTE*>(info.data()), 51, out.data(), &len), 0x0A00002Du);
}

TEST_F(RsaE2E, ExportedSessionKeyUnwrapsWithOpenSSLAndEncryptsOnTheKey) {
    ossl::Pkey peer = ossl::generate(2048);
    RSAPUBLICKEYBLOB pub = ossl::public_blob(peer.get(), 2048);
    ULONG len = 0;
    HANDLE hkey = nullptr;
    ASSERT_EQ(SKF_RSAExportSessionKey(con, SGD_SM4_ECB, &pub, nullptr, &len, &hkey), 0u);
    ASSERT_EQ(len, 256u);
    Bytes wrapped(len);
    ASSERT_EQ(SKF_RSAExportSessionKey(con, SGD_SM4_ECB, &pub, wrapped.data(), &len, &hkey), 0u);
    const Bytes session = ossl::decrypt_pkcs1(peer.get(), wrapped);
    ASSERT_EQ(session.size(), 16u);

    BLOCKCIPHERPARAM param{};
    ASSERT_EQ(SKF_EncryptInit(hkey, param), 0u);
    Bytes plain(32);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i * 5 + 1);
    Bytes cipher(64);
    ULONG n = static_cast<ULONG>(cipher.size());
    ASSERT_EQ(SKF_Encrypt(hkey, plain.data(), 32, cipher.data(), &n), 0u);
    cipher.resize(n);
    EXPECT_EQ(ossl::sm4_ecb(session, cipher, false, false), plain);
    EXPECT_EQ(SKF_CloseHandle(hkey), 0u);
}

TEST_F(RsaE2E, ImportedKeysSignWhatOpenSSLVerifies) {
    // Plain: OpenSSL's 1024-bit key becomes the signature pair.
    ossl::Pkey signer = ossl::generate(1024);
    RSAPRIVATEKEYBLOB blob = ossl::private_blob(signer.get(), 1024);
    ASSERT_EQ(SKF_ImportRSAKey(con, &blob, 1), 0u);
    const Bytes info = ossl::sha256_digest_info("plain");
    const Bytes sig = sign(info);
    EXPECT_EQ(sig.size(), 128u);
    EXPECT_TRUE(ossl::verifies(signer.get(), "plain", sig));

    // Enveloped: a session key wrapped for the signature pair carries another
    // key, which becomes the encryption pair.
    ossl::Pkey enc = ossl::generate(1024);
    const RSAPRIVATEKEYBLOB enc_blob = ossl::private_blob(enc.get(), 1024);
    Bytes session(16);
    for (std::size_t i = 0; i < 16; ++i) session[i] = static_cast<std::uint8_t>(0xC0 + i);
    Bytes wrapped = ossl::encrypt_pkcs1(signer.get(), session);
    Bytes data = ossl::envelope(enc_blob, session);
    ASSERT_EQ(data.size(), 1168u);
    ASSERT_EQ(SKF_ImportRSAKeyPair(con, SGD_SM4_ECB, wrapped.data(), static_cast<ULONG>(wrapped.size()), data.data(),
                                   static_cast<ULONG>(data.size())),
              0u);
    key().inspect([](const vkey::State& st) { EXPECT_TRUE(st.ram.session_keys.empty()); });

    const Bytes info2 = ossl::sha256_digest_info("enveloped");
    Bytes out(256);
    ULONG len = 256;
    ASSERT_EQ(SKF_ExtKeyOperation(con, 1, 0, 2, const_cast<BYTE*>(info2.data()), 51, out.data(), &len), 0u);
    out.resize(len);
    EXPECT_TRUE(ossl::verifies(enc.get(), "enveloped", out));
    EXPECT_FALSE(ossl::verifies(signer.get(), "enveloped", out));

    // A session key wrapped for another key does not unwrap, and leaves nothing behind.
    ossl::Pkey other = ossl::generate(1024);
    wrapped = ossl::encrypt_pkcs1(other.get(), session);
    EXPECT_NE(SKF_ImportRSAKeyPair(con, SGD_SM4_ECB, wrapped.data(), 128, data.data(), 1168), 0u);
    key().inspect([](const vkey::State& st) { EXPECT_TRUE(st.ram.session_keys.empty()); });
}

TEST_F(RsaE2E, SeparateImportCompletesTheKeyOverThreeCalls) {
    ossl::Pkey k = ossl::generate(2048);
    RSAPRIVATEKEYBLOB blob = ossl::private_blob(k.get(), 2048);
    for (ULONG part : {1u, 2u}) ASSERT_EQ(SKF_ImportRSAKeySeparate(con, &blob, 1, part), 0u);
    ULONG type = 9;
    ASSERT_EQ(SKF_GetContainerType(con, &type), 0u);
    EXPECT_EQ(type, 0u);  // not a key pair yet
    ASSERT_EQ(SKF_ImportRSAKeySeparate(con, &blob, 1, 3), 0u);
    ASSERT_EQ(SKF_GetContainerType(con, &type), 0u);
    EXPECT_EQ(type, 1u);
    EXPECT_TRUE(ossl::verifies(k.get(), "separate", sign(ossl::sha256_digest_info("separate"))));

    // Components that are not one key are refused.
    RSAPRIVATEKEYBLOB broken = blob;
    broken.Prime1[127] ^= 2;
    EXPECT_NE(SKF_ImportRSAKey(con, &broken, 0), 0u);
}

TEST_F(RsaE2E, KeyMadeOutsideAContainerWorksBothWays) {
    RSAPRIVATEKEYBLOB blob{};
    ASSERT_EQ(SKF_GenExtRSAKey(dev, 1024, &blob), 0u);
    EXPECT_EQ(blob.BitLen, 1024u);
    RSAPUBLICKEYBLOB pub{};
    std::memcpy(&pub, &blob, sizeof pub);
    Bytes x(128, 0x00);
    for (std::size_t i = 1; i < x.size(); ++i) x[i] = static_cast<std::uint8_t>(i);
    Bytes y(128), z(128);
    ULONG len = 128;
    ASSERT_EQ(SKF_ExtRSAPriKeyOperation(dev, &blob, x.data(), 128, y.data(), &len), 0u);
    ASSERT_EQ(len, 128u);
    ASSERT_EQ(SKF_ExtRSAPubKeyOperation(dev, &pub, y.data(), 128, z.data(), &len), 0u);
    EXPECT_EQ(z, x);
    // OpenSSL's raw public operation on the exported key gives the same.
    ossl::Pkey k = ossl::from_public_blob(pub);
    ossl::Ctx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, k.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx.get()), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
    Bytes w(128);
    std::size_t wn = w.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ctx.get(), w.data(), &wn, y.data(), y.size()), 1);
    EXPECT_EQ(w, x);

    Bytes r1(600), r2(600);
    ASSERT_EQ(SKF_GenRandom(dev, r1.data(), 600), 0u);
    ASSERT_EQ(SKF_GenRandom(dev, r2.data(), 600), 0u);
    EXPECT_NE(r1, r2);
    EXPECT_NE(r1, Bytes(600, 0));
}

TEST_F(RsaE2E, CertificatesComeBackAsStored) {
    ossl::Pkey k = ossl::generate(1024);
    const Bytes der = ossl::self_signed_der(k.get());
    ASSERT_FALSE(der.empty());
    ASSERT_EQ(SKF_ImportCertificate(con, 1, const_cast<BYTE*>(der.data()), static_cast<ULONG>(der.size())), 0u);
    Bytes blob(5000);
    for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<std::uint8_t>(i * 3 + (i >> 8));
    ASSERT_EQ(SKF_ImportCertificate(con, 0, blob.data(), 5000), 0u);

    ULONG len = 0;
    ASSERT_EQ(SKF_ExportCertificate(con, 1, nullptr, &len), 0u);
    ASSERT_EQ(len, der.size());
    Bytes back(len);
    ASSERT_EQ(SKF_ExportCertificate(con, 1, back.data(), &len), 0u);
    EXPECT_EQ(back, der);
    const unsigned char* p = back.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(back.size()));
    ASSERT_NE(x, nullptr);
    X509_free(x);

    Bytes big(5000);
    len = 5000;
    ASSERT_EQ(SKF_ExportCertificate(con, 0, big.data(), &len), 0u);
    EXPECT_EQ(big, blob);

    // An empty certificate removes it.
    ASSERT_EQ(SKF_ImportCertificate(con, 0, blob.data(), 0), 0u);
    EXPECT_EQ(SKF_ExportCertificate(con, 0, big.data(), &len), 0x0A00001Cu);
    EXPECT_EQ(len, 0u);
}

TEST_F(RsaE2E, ContainersAreListedOpenedAndDeleted) {
    HCONTAINER other = nullptr;
    ASSERT_EQ(SKF_CreateContainer(app, s("BC"), &other), 0u);
    EXPECT_EQ(SKF_CreateContainer(app, s("BC"), &other), 0x0A00002Fu);
    char list[64];
    ULONG size = sizeof list;
    ASSERT_EQ(SKF_EnumContainer(app, list, &size), 0u);
    EXPECT_EQ(std::string(list, size), std::string("RSA\0BC\0\0", 8));

    HCONTAINER again = nullptr;
    ASSERT_EQ(SKF_OpenContainer(app, s("BC"), &again), 0u);
    EXPECT_EQ(SKF_CloseContainer(again), 0u);
    ASSERT_EQ(SKF_DeleteContainer(app, s("BC")), 0u);
    EXPECT_EQ(SKF_OpenContainer(app, s("BC"), &again), 0x0A000031u);
    size = sizeof list;
    ASSERT_EQ(SKF_EnumContainer(app, list, &size), 0u);
    EXPECT_EQ(std::string(list, size), std::string("RSA\0\0", 5));
    EXPECT_EQ(SKF_CloseContainer(other), 0u);
}

}  // namespace
}  // namespace zeph
