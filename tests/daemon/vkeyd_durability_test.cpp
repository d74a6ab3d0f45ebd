// vkeyd as its users rely on it: acknowledged changes survive a SIGKILL, and
// the library's lock keeps one call's commands together across processes.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>

#include "daemon_util.h"
#include "zephskf/skf.h"

namespace zeph::test {
namespace {

DEVHANDLE connect_to(const char* serial) {
    DEVHANDLE h = nullptr;
    // A restarted daemon under a loaded machine can take a while to answer.
    for (int i = 0; i < 1000; ++i) {
        std::string name = serial;
        if (SKF_ConnectDev(name.data(), &h) == 0) return h;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return nullptr;
}

std::string label_of(DEVHANDLE h) {
    DEVINFO info{};
    for (int i = 0; i < 100; ++i) {
        if (SKF_GetDevInfo(h, &info) == 0) return std::string(info.Label, strnlen(info.Label, sizeof info.Label));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return "?";
}

// Labels L1, L2, ... are set as fast as the key takes them while the daemon
// is killed at random moments; after each restart the label is the last
// acknowledged one or the one in flight, never an older one. A round's kill
// is sent only once it has some acknowledged labels, however slow a busy
// machine makes them, rather than after a time.
TEST(VkeydDurability, AcknowledgedChangesSurviveSigkill) {
    char tmpl[] = "/tmp/zephskf-durability-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    VkDaemon d({"--key", "serial=D1,state=" + dir + "/key.json"}, daemon_options());
    std::mt19937 rng(20261230);
    constexpr int kRounds = 50;
    // Appended: GCC 12 at -O3 warns falsely (-Wrestrict) of "L" + std::string.
    const auto label_n = [](unsigned n) {
        std::string label = "L";
        label += std::to_string(n);
        return label;
    };
    unsigned acknowledged = 0;
    {
        // L0 before any kill: a kill before the first label is acknowledged
        // must still find a label of the series.
        DEVHANDLE h = connect_to("D1");
        ASSERT_NE(h, nullptr);
        std::string first = "L0";
        ASSERT_EQ(SKF_SetLabel(h, first.data()), 0u);
        SKF_DisConnectDev(h);
    }
    for (int round = 0; round < kRounds; ++round) {
        DEVHANDLE h = connect_to("D1");
        ASSERT_NE(h, nullptr) << round;
        if (round > 0) {
            const std::string label = label_of(h);
            ASSERT_TRUE(label == label_n(acknowledged) || label == label_n(acknowledged + 1))
                << "round " << round << ": " << label << " after L" << acknowledged;
            acknowledged = static_cast<unsigned>(std::stoul(label.substr(1)));
        }
        // The kill comes 0 to 2 ms after the round's first one to four
        // labels, so it lands in a write, in a reply or between two calls.
        const unsigned ack_first = rng() % 4 + 1;
        const auto delay = std::chrono::microseconds(rng() % 2000);
        std::thread killer;
        unsigned in_round = 0;
        for (;;) {
            std::string label = label_n(acknowledged + 1);
            if (SKF_SetLabel(h, label.data()) != 0) break;
            ++acknowledged;
            if (++in_round == ack_first) {
                killer = std::thread([&d, delay] {
                    std::this_thread::sleep_for(delay);
                    d.kill();
                });
            }
        }
        if (killer.joinable()) {
            killer.join();
        } else {
            ADD_FAILURE() << "round " << round << ": label " << in_round + 1 << " refused before any kill";
            d.kill();
        }
        SKF_DisConnectDev(h);
        d.start();
    }
    d.stop();
    std::filesystem::remove_all(dir);
}

// Two processes: one reads 600 random bytes (three get-challenge commands
// in one call), the other asks for device information. In the trace, no
// device-information command ever lands inside a random read.
TEST(VkeydDurability, OneCallsCommandsAreNeverInterleaved) {
    char tmpl[] = "/tmp/zephskf-interleave-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string trace = std::string(tmpl) + "/trace.txt";
    VkDaemon d({"--key", "serial=I1"}, daemon_options({"--trace", trace}));
    const pid_t child = fork();
    if (child == 0) {
        DEVHANDLE h = connect_to("I1");
        DEVINFO info;
        for (int i = 0; i < 200 && h != nullptr; ++i) SKF_GetDevInfo(h, &info);
        _exit(h == nullptr ? 1 : 0);
    }
    DEVHANDLE h = connect_to("I1");
    ASSERT_NE(h, nullptr);
    BYTE buf[600];
    for (int i = 0; i < 100; ++i) ASSERT_EQ(SKF_GenRandom(h, buf, sizeof buf), 0u);
    int st = 0;
    waitpid(child, &st, 0);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    SKF_DisConnectDev(h);
    d.stop();

    std::ifstream in(trace);
    std::string line;
    int inside = 0;  // get-challenge commands of the current random read seen so far
    int reads = 0, infos = 0;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string pos, cla, ins, p1, p2, lc, le;
        f >> pos >> cla >> ins >> p1 >> p2 >> lc >> le;
        if (ins == "50" && (le == "256" || le == "88")) {
            if (le == "256" && inside == 0) ++reads;
            ++inside;
            if (le == "88") {
                EXPECT_EQ(inside, 3) << line;
                inside = 0;
            }
        } else if (ins == "04") {
            ++infos;
            EXPECT_EQ(inside, 0) << "device information inside a random read: " << line;
        }
    }
    EXPECT_EQ(reads, 100);
    EXPECT_GE(infos, 200);
    std::filesystem::remove_all(tmpl);
}

}  // namespace
}  // namespace zeph::test
