// Regression tests for what the campaign found, each named after what it
// pins, with the scripted key giving exactly the answers that showed it.
#include <gtest/gtest.h>

#include "reliability/rig.h"
#include "support/fake_platform.h"

namespace zeph::rel {
namespace {

class Findings : public ::testing::Test {
protected:
    void SetUp() override {
        fake = test::install_fakes();
        Bytes open(10, 0);
        open[8] = 1;
        fake.bus->script.push_back(test::ok_answer(open));
        ASSERT_EQ(SKF_OpenApplication(dev, s("APP"), &app), 0u);
        fake.bus->script.push_back(test::ok_answer({0x02, 0x00}));
        ASSERT_EQ(SKF_OpenContainer(app, s("CON"), &con), 0u);
    }
    void TearDown() override { test::install_fakes(); }

    test::FakePlatform fake{};
    DEVHANDLE dev = test::ScriptedBus::handle_of(0);
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
};

// The length a size query gives is the buffer the caller then offers; a key
// that changes the container's type between the two calls must not make the
// export write the larger blob into it.
TEST_F(Findings, ExportPublicKeyStaysInTheBufferItsSizeQueryReported) {
    const Bytes sm2_type = {0x02, 0, 0, 0, 0, 0, 0};
    const Bytes rsa_type = {0x01, 0, 0, 0, 0, 0, 0};
    fake.bus->script.push_back(test::ok_answer(sm2_type));
    ULONG len = 0;
    ASSERT_EQ(SKF_ExportPublicKey(con, 1, nullptr, &len), 0u);
    ASSERT_EQ(len, sizeof(ECCPUBLICKEYBLOB));

    // 2048 bits, modulus and exponent (made whole: GCC 12 at -O3 warns
    // falsely of growing a two-byte vector).
    Bytes rsa_key(2 + 256 + 4, 0xAB);
    rsa_key[0] = 0x00;
    rsa_key[1] = 0x08;
    fake.bus->script.push_back(test::ok_answer(rsa_type));
    fake.bus->script.push_back(test::ok_answer(rsa_key));
    Guards g;
    BYTE* blob = g.make(len);
    ULONG room = len;
    const ULONG rc = SKF_ExportPublicKey(con, 1, blob, &room);
    EXPECT_EQ(g.broken(), -1) << "the export wrote past the " << len << " bytes it had reported";
    EXPECT_NE(rc, 0u);
}

}  // namespace
}  // namespace zeph::rel
