// Faults injected through the seams along a realistic session: the bus
// fails at the Nth write or read for every N; the key answers "not ready"
// for a long time; the lock reports an abandoned holder or cannot be had.
// Every call returns a defined error code and nothing stays locked.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "reliability/cases.h"

namespace zeph::rel {
namespace {

// The codes the library defines: success, the standard's range (the key's
// status words included) and the lock error.
bool defined_code(ULONG rc) { return rc == 0 || (rc >= 0x0A000001 && rc <= 0x0A00FFFF) || rc == 0x0C00000A; }

struct Step {
    const char* name;
    std::function<ULONG(Rig&)> call;
};

// A session as an application runs it: information, PIN, files in chunks,
// a certificate in chunks, random numbers, a signature, encryption across
// calls, a digest, a PIN change under secure messaging.
std::vector<Step> session() {
    return {
        {"SKF_GetDevInfo",
         [](Rig& r) {
             DEVINFO i{};
             return SKF_GetDevInfo(r.dev, &i);
         }},
        {"SKF_VerifyPIN",
         [](Rig& r) {
             ULONG t = 0;
             return SKF_VerifyPIN(r.app, 1, s(Rig::kUserPin), &t);
         }},
        {"SKF_WriteFile",
         [](Rig& r) {
             Bytes d(700, 1);
             return SKF_WriteFile(r.app, s(Rig::kFile), 0, d.data(), 700);
         }},
        {"SKF_ReadFile",
         [](Rig& r) {
             Bytes d(700);
             ULONG n = 700;
             return SKF_ReadFile(r.app, s(Rig::kFile), 0, 700, d.data(), &n);
         }},
        {"SKF_ImportCertificate", [](Rig& r) { return SKF_ImportCertificate(r.rsa, 0, r.certificate.data(), 3000); }},
        {"SKF_ExportCertificate",
         [](Rig& r) {
             Bytes d(3000);
             ULONG n = 3000;
             return SKF_ExportCertificate(r.rsa, 0, d.data(), &n);
         }},
        {"SKF_GenRandom",
         [](Rig& r) {
             Bytes d(300);
             return SKF_GenRandom(r.dev, d.data(), 300);
         }},
        {"SKF_RSASignData",
         [](Rig& r) {
             BYTE in[20] = {1};
             Bytes sig(260);
             ULONG n = 260;
             return SKF_RSASignData(r.rsa, in, 20, sig.data(), &n);
         }},
        {"SKF_EncryptInit",
         [](Rig& r) {
             BLOCKCIPHERPARAM p{};
             p.PaddingType = 1;
             return SKF_EncryptInit(r.session, p);
         }},
        {"SKF_EncryptUpdate",
         [](Rig& r) {
             Bytes in(2100, 2), out(2100);
             ULONG n = 2100;
             return SKF_EncryptUpdate(r.session, in.data(), 2100, out.data(), &n);
         }},
        {"SKF_EncryptFinal",
         [](Rig& r) {
             BYTE out[16];
             ULONG n = sizeof out;
             return SKF_EncryptFinal(r.session, out, &n);
         }},
        {"SKF_Digest",
         [](Rig& r) {
             HANDLE h = nullptr;
             ULONG rc = SKF_DigestInit(r.dev, SGD_SM3, nullptr, nullptr, 0, &h);
             if (rc != 0) return rc;
             Bytes in(100, 3);
             BYTE out[32];
             ULONG n = sizeof out;
             return SKF_Digest(h, in.data(), 100, out, &n);
         }},
        {"SKF_ChangePIN",
         [](Rig& r) {
             ULONG t = 0;
             return SKF_ChangePIN(r.app, 1, s(Rig::kUserPin), s("654321"), &t);
         }},
    };
}

class Faults : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        rig = new Rig;
        rig->setup();
    }
    static void TearDownTestSuite() { delete rig; }

    // Runs the session; every call gives a defined code and leaves nothing locked.
    void run_session() {
        for (const Step& step : session()) {
            const ULONG rc = step.call(*rig);
            EXPECT_TRUE(defined_code(rc)) << step.name << " gave 0x" << std::hex << rc;
            EXPECT_TRUE(rig->lock_free()) << step.name;
        }
    }
    // After a fault the channel works again: the next call goes through.
    void expect_recovered() {
        rig->recorder->fail_write_at = rig->recorder->fail_read_at = 0;
        DEVINFO info{};
        EXPECT_EQ(SKF_GetDevInfo(rig->dev, &info), 0u);
    }

    static Rig* rig;
};
Rig* Faults::rig = nullptr;

TEST_F(Faults, TheBusFailingAtEachWriteOrReadOfASessionGivesDefinedCodes) {
    rig->restore();
    rig->recorder->writes = rig->recorder->reads = 0;
    run_session();
    const long writes = rig->recorder->writes, reads = rig->recorder->reads;
    ASSERT_GT(writes, 20);
    long failed_calls = 0;
    for (int which = 0; which < 2; ++which) {
        const long total = which == 0 ? writes : reads;
        for (long n = 1; n <= total; ++n) {
            SCOPED_TRACE(::testing::Message() << (which == 0 ? "write " : "read ") << n << " of " << total);
            rig->restore();
            rig->recorder->writes = rig->recorder->reads = 0;
            (which == 0 ? rig->recorder->fail_write_at : rig->recorder->fail_read_at) = n;
            for (const Step& step : session()) {
                const ULONG rc = step.call(*rig);
                if (rc != 0) ++failed_calls;
                EXPECT_TRUE(defined_code(rc)) << step.name << " gave 0x" << std::hex << rc;
                EXPECT_TRUE(rig->lock_free()) << step.name;
            }
            expect_recovered();
        }
    }
    // Each lost report failed at least one call.
    EXPECT_GE(failed_calls, writes + reads);
    RecordProperty("writes", static_cast<int>(writes));
    RecordProperty("reads", static_cast<int>(reads));
    std::printf("fault injection: %ld writes and %ld reads per session, each failed once: %ld failed calls\n", writes,
                reads, failed_calls);
}

TEST_F(Faults, AStormOfNotReadyAnswersEndsWithinTheReadLimit) {
    // The transport asks again every 100 ms for at most 45 s.
    struct Storm {
        unsigned not_ready;
        bool succeeds;
    };
    for (const Storm st : {Storm{1, true}, Storm{100, true}, Storm{449, true}, Storm{452, false}, Storm{5000, false}}) {
        SCOPED_TRACE(st.not_ready);
        rig->restore();
        vkey::Faults f;
        f.not_ready_reads = st.not_ready;
        rig->key().set_faults(f);
        const std::uint64_t slept = rig->clock->slept;
        DEVINFO info{};
        const ULONG rc = SKF_GetDevInfo(rig->dev, &info);
        EXPECT_EQ(rc, st.succeeds ? 0u : 0x0A000003u);
        EXPECT_LE(rig->clock->slept - slept, 45100u);
        EXPECT_TRUE(rig->lock_free());
        rig->key().set_faults(vkey::Faults{});
        expect_recovered();
    }
}

TEST_F(Faults, AnAbandonedHolderLeavesNoBusyFlagNorDeviceLockBehind) {
    rig->restore();
    // The dead holder was on the wire and held the device lock for another handle.
    rig->cells().busy = 1;
    rig->cells().busy_pid = 777;
    rig->cells().lock_owner = 0x4242;
    rig->cells().owner_pid = 777;
    rig->cells().lock_timeout = 0;
    rig->cells().lock_start_tick = 1;
    auto* info = dynamic_cast<test::FakeProcessInfo*>(&process().info());
    ASSERT_NE(info, nullptr);
    info->dead = {777};
    rig->lock->next_abandoned = true;
    DEVINFO di{};
    EXPECT_EQ(SKF_GetDevInfo(rig->dev, &di), 0u);
    EXPECT_TRUE(rig->lock_free());
    info->dead.clear();
}

TEST_F(Faults, ALockThatCannotBeHadFailsEveryExportAndSendsNothing) {
    for (const Case& c : export_cases()) {
        SCOPED_TRACE(c.name);
        rig->restore();
        if (c.prepare) c.prepare(*rig);
        rig->key().clear_history();
        rig->lock->fail = true;
        Guards g;
        const ULONG rc = c.call(*rig, g);
        rig->lock->fail = false;
        // ExterAuth answers a boolean, turned into 0x0A000001 by the case.
        EXPECT_EQ(rc, c.name == "ExterAuth" ? 0x0A000001u : 0x0C00000Au);
        EXPECT_TRUE(rig->key().history().empty());
        EXPECT_EQ(g.broken(), -1);
    }
}

}  // namespace
}  // namespace zeph::rel
