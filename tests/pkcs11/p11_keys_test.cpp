// Keys other than the shared fixture's: a daemon of the test's own, so that
// it can hold keys with long serials or many applications, or fail a read.
#include <stdlib.h>

#include <set>

#include "p11_fixture.h"
#include "vkey/daemon.h"
#include "vkey/virtual_key.h"

namespace zeph::test::p11 {
namespace {

// Applications made through SKF on the key called serial.
void create_applications(const std::string& serial, const std::vector<std::string>& names) {
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<LPSTR>(serial.c_str()), &dev), SAR_OK);
    ASSERT_EQ(ExterAuth(dev, nullptr), 1);
    for (const std::string& name : names) {
        HAPPLICATION app = nullptr;
        ASSERT_EQ(SKF_CreateApplication(dev, const_cast<LPSTR>(name.c_str()), const_cast<LPSTR>(kAdminPin), 10,
                                        const_cast<LPSTR>(kUserPin), 10, SECURE_ANYONE_ACCOUNT, &app),
                  SAR_OK)
            << name;
        SKF_CloseApplication(app);
    }
    SKF_DisConnectDev(dev);
}

TEST(P11Keys, LongSerialsStayDistinctInTheTokenSerial) {
    const std::vector<std::string> serials = {"KEYSERIAL00000000001", "KEYSERIAL00000000002", "SHORT16CHARSERIA"};
    std::vector<std::string> args;
    for (const std::string& s : serials) args.insert(args.end(), {"--key", "serial=" + s});
    VkDaemonOptions o;
    o.binary = VKEYD_PATH;
    VkDaemon daemon(args, o);
    for (const std::string& s : serials) create_applications(s, {"APP"});
    Module mod;
    CK_FUNCTION_LIST* f = mod.f;
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    const auto ids = slot_list(f);
    ASSERT_EQ(ids.size(), serials.size());
    std::set<std::string> seen;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        CK_TOKEN_INFO info;
        ASSERT_EQ(f->C_GetTokenInfo(ids[i], &info), CKR_OK);
        seen.emplace(reinterpret_cast<const char*>(info.serialNumber), sizeof info.serialNumber);
    }
    EXPECT_EQ(seen.size(), serials.size());
    // A serial that fits is given as it is.
    EXPECT_EQ(seen.count("SHORT16CHARSERIA"), 1u);
}

TEST(P11Keys, ManyApplicationsAllGetSlots) {
    VkDaemonOptions o;
    o.binary = VKEYD_PATH;
    VkDaemon daemon({"--key", "serial=MANYAPPS"}, o);
    std::vector<std::string> names;
    for (int i = 0; i < 45; ++i) {
        std::string name = "application-" + std::to_string(i) + "-";
        name.resize(47, 'x');
        names.push_back(name);
    }
    create_applications("MANYAPPS", names);
    Module mod;
    CK_FUNCTION_LIST* f = mod.f;
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    const auto ids = slot_list(f);
    ASSERT_EQ(ids.size(), names.size());
    CK_TOKEN_INFO info;
    ASSERT_EQ(f->C_GetTokenInfo(ids.back(), &info), CKR_OK);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(info.label), 32), names.back().substr(0, 32));
}

// A key that fails one exchange while the module looks is still there: its
// slots, sessions and login stay.
TEST(P11Keys, AFailedExchangeDuringALookEndsNothing) {
    char tmpl[] = "/tmp/p11keys-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    vkey::DaemonOptions options;
    options.socket_path = dir + "/vkeyd.sock";
    vkey::DeviceSpec spec;
    spec.serial = "FLAKY";
    options.devices.push_back(spec);
    vkey::Daemon daemon(options);
    std::string error;
    ASSERT_TRUE(daemon.start(error)) << error;
    ::setenv("ZEPHSKF_VBUS", daemon.socket_path().c_str(), 1);
    create_applications("FLAKY", {"APP"});

    Module mod;
    CK_FUNCTION_LIST* f = mod.f;
    ASSERT_EQ(f->C_Initialize(nullptr), CKR_OK);
    const auto ids = slot_list(f);
    ASSERT_EQ(ids.size(), 1u);
    CK_SESSION_HANDLE s = 0;
    ASSERT_EQ(f->C_OpenSession(ids[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &s), CKR_OK);
    ASSERT_EQ(f->C_Login(s, CKU_USER, pin(kUserPin), pin_len(kUserPin)), CKR_OK);
    CK_SLOT_ID event;
    while (f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr) == CKR_OK) {
    }
    struct Case {
        const char* name;
        void (*fault)(vkey::Faults&);
    } cases[] = {
        {"a failed read", [](vkey::Faults& x) { x.failing_reads = 1; }},
        {"two failed reads", [](vkey::Faults& x) { x.failing_reads = 2; }},
        {"a failed write", [](vkey::Faults& x) { x.failing_writes = 1; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        daemon.bus().key_at(0)->update_faults(c.fault);
        EXPECT_EQ(f->C_WaitForSlotEvent(CKF_DONT_BLOCK, &event, nullptr), CKR_NO_EVENT);
        daemon.bus().key_at(0)->update_faults(c.fault);
        EXPECT_EQ(slot_list(f), ids);
        CK_SESSION_INFO info;
        ASSERT_EQ(f->C_GetSessionInfo(s, &info), CKR_OK);
        EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
    }
    f->C_Finalize(nullptr);
    daemon.stop();
    ::rmdir(dir.c_str());
}

}  // namespace
}  // namespace zeph::test::p11
