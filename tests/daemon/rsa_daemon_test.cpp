// RSA key pairs and certificates through libzephskf-virtual.so and a real
// vkeyd: signatures checked by OpenSSL, the pair and the certificate still
// there after a restart of the daemon.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "daemon_util.h"
#include "e2e/rsa_checks.h"
#include "zephskf/skf.h"

namespace zeph::test {
namespace {

namespace ossl = test::rsa;
using ossl::Bytes;

LPSTR s(const char* text) { return const_cast<LPSTR>(text); }

DEVHANDLE connect_first() {
    char names[256] = {};
    ULONG size = sizeof names;
    EXPECT_EQ(SKF_EnumDev(1, names, &size), 0u);
    DEVHANDLE dev = nullptr;
    EXPECT_EQ(SKF_ConnectDev(names, &dev), 0u);
    return dev;
}

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string t = (std::filesystem::temp_directory_path() / "zeph-rsa-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

Bytes sign(HCONTAINER con, const Bytes& data) {
    Bytes sig(260);
    ULONG len = static_cast<ULONG>(sig.size());
    EXPECT_EQ(SKF_RSASignData(con, const_cast<BYTE*>(data.data()), static_cast<ULONG>(data.size()), sig.data(), &len), 0u);
    sig.resize(len);
    return sig;
}

TEST(RsaDaemon, GeneratedPairAndCertificateSurviveARestart) {
    TempDir dir;
    VkDaemon daemon({"--key", "serial=RSA1,state=" + (dir.path / "key.json").string()}, daemon_options());
    DEVHANDLE dev = connect_first();
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(ExterAuth(dev, nullptr), 1);
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SKF_CreateApplication(dev, s("APP"), s("ADMIN1"), 5, s("123456"), 3, 0xFF, &app), 0u);
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, s("123456"), &retry), 0u);
    HCONTAINER con = nullptr;
    ASSERT_EQ(SKF_CreateContainer(app, s("SIGN"), &con), 0u);

    RSAPUBLICKEYBLOB pub{};
    ASSERT_EQ(SKF_GenRSAKeyPair(con, 2048, &pub), 0u);
    ossl::Pkey k = ossl::from_public_blob(pub);
    EXPECT_TRUE(ossl::verifies(k.get(), "before", sign(con, ossl::sha256_digest_info("before"))));
    const Bytes der = ossl::self_signed_der(ossl::generate(1024).get());
    ASSERT_EQ(SKF_ImportCertificate(con, 1, const_cast<BYTE*>(der.data()), static_cast<ULONG>(der.size())), 0u);
    Bytes random(600);
    ASSERT_EQ(SKF_GenRandom(dev, random.data(), 600), 0u);
    EXPECT_NE(random, Bytes(600, 0));
    EXPECT_EQ(SKF_CloseContainer(con), 0u);
    EXPECT_EQ(SKF_CloseApplication(app), 0u);
    EXPECT_EQ(SKF_DisConnectDev(dev), 0u);

    daemon.restart();
    dev = connect_first();
    ASSERT_NE(dev, nullptr);
    ASSERT_EQ(SKF_OpenApplication(dev, s("APP"), &app), 0u);
    ASSERT_EQ(SKF_OpenContainer(app, s("SIGN"), &con), 0u);
    ULONG type = 0;
    ASSERT_EQ(SKF_GetContainerType(con, &type), 0u);
    EXPECT_EQ(type, 1u);
    ULONG len = 0;
    ASSERT_EQ(SKF_ExportCertificate(con, 1, nullptr, &len), 0u);
    Bytes back(len);
    ASSERT_EQ(SKF_ExportCertificate(con, 1, back.data(), &len), 0u);
    EXPECT_EQ(back, der);

    // The login did not survive; the key pair did.
    const Bytes info = ossl::sha256_digest_info("after");
    Bytes sig(260);
    EXPECT_EQ(SKF_RSASignData(con, const_cast<BYTE*>(info.data()), 51, sig.data(), &len), 0x0A00002Du);
    ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, s("123456"), &retry), 0u);
    EXPECT_TRUE(ossl::verifies(k.get(), "after", sign(con, info)));
    EXPECT_EQ(SKF_CloseContainer(con), 0u);
    EXPECT_EQ(SKF_CloseApplication(app), 0u);
    EXPECT_EQ(SKF_DisConnectDev(dev), 0u);
}

}  // namespace
}  // namespace zeph::test
