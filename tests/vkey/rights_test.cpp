// The user's right on containers and certificates: making and deleting a
// container, and writing a certificate, are refused until the user PIN of
// the application is verified, and a refusal changes nothing.
#include <gtest/gtest.h>

#include "support/vk_inprocess.h"
#include "vkey/status.h"
#include "vkey/virtual_key.h"

namespace {

using namespace zeph::test::vk;

// Application 1 with container 1 ("C"); the logins as given.
void set_up(vkey::VirtualKey& key, bool user, bool admin) {
    key.modify([&](vkey::State& s) {
        vkey::Application app;
        app.name = "APP";
        app.id = s.new_app_id();
        vkey::Container c;
        c.name = "C";
        c.id = s.new_container_id();
        c.sign_cert = Bytes{1, 2, 3};
        app.containers.push_back(c);
        app.ram.logged_in[vkey::user_pin] = user;
        app.ram.logged_in[vkey::admin_pin] = admin;
        s.apps.push_back(app);
    });
}

struct Step {
    const char* what;
    std::uint8_t ins, p1;
    Bytes data;
    std::uint16_t le;
};

// In this order each succeeds once the user is logged in.
const Step kSteps[] = {
    {"create container", 0x40, 0, hex("0100 4e4557"), 2},
    {"start certificate write", 0x3C, 1, hex("0100 0100 0200"), 0},
    {"certificate chunk", 0x4C, 1, hex("0100 0100 0000 aabb"), 0},
    {"delete container", 0x48, 0, hex("0100 43"), 0},
};

TEST(VkeyRights, ContainersAndCertificatesNeedTheUserLogin) {
    for (bool admin : {false, true}) {
        SCOPED_TRACE(admin ? "administrator logged in" : "nobody logged in");
        vkey::VirtualKey key;
        set_up(key, false, admin);
        for (const Step& st : kSteps) {
            SCOPED_TRACE(st.what);
            EXPECT_EQ(transact(key, 0x80, st.ins, st.p1, 0, st.data, st.le).sw, vkey::code(vkey::Sw::not_logged_in));
        }
        key.inspect([](const vkey::State& s) {
            ASSERT_EQ(s.apps[0].containers.size(), 1u) << "nothing made, nothing deleted";
            EXPECT_EQ(s.apps[0].containers[0].sign_cert, (Bytes{1, 2, 3}));
            EXPECT_FALSE(s.ram.cert_write.active);
        });
    }

    vkey::VirtualKey key;
    set_up(key, true, false);
    for (const Step& st : kSteps) {
        SCOPED_TRACE(st.what);
        EXPECT_EQ(transact(key, 0x80, st.ins, st.p1, 0, st.data, st.le).sw, 0);
        if (st.ins == 0x4C) {
            key.inspect([](const vkey::State& s) {
                EXPECT_EQ(s.apps[0].containers[0].sign_cert, (Bytes{0xAA, 0xBB}));
            });
        }
    }
    key.inspect([](const vkey::State& s) {
        ASSERT_EQ(s.apps[0].containers.size(), 1u);
        EXPECT_EQ(s.apps[0].containers[0].name, "NEW");
    });
}

}  // namespace
