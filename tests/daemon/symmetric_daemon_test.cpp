// Session keys, SM4, digests and MACs through libzephskf-virtual.so and a
// real vkeyd, each result checked by OpenSSL on its own.
#include <gtest/gtest.h>

#include "daemon_util.h"
#include "e2e/symmetric_checks.h"
#include "zephskf/skf.h"

namespace zeph::test {
namespace {

class SymmetricDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        char names[256] = {};
        ULONG size = sizeof names;
        ASSERT_EQ(SKF_EnumDev(1, names, &size), 0u);
        ASSERT_EQ(SKF_ConnectDev(names, &dev), 0u);
    }
    void TearDown() override {
        if (dev != nullptr) SKF_DisConnectDev(dev);
    }

    VkDaemon daemon{{"--key", "serial=SYM-1"}, daemon_options()};
    DEVHANDLE dev = nullptr;
};

TEST_F(SymmetricDaemon, Sm4InEveryModeMatchesOpenSsl) { sym::check_cipher_matrix(dev); }
TEST_F(SymmetricDaemon, DigestsMatchOpenSsl) { sym::check_plain_digests(dev); }
TEST_F(SymmetricDaemon, Sm3WithZVerifiesAsOpenSslSignature) { sym::check_sm3_with_z(dev); }
TEST_F(SymmetricDaemon, CbcMacMatchesOpenSsl) { sym::check_mac(dev); }

}  // namespace
}  // namespace zeph::test
