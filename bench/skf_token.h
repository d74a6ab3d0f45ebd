// The token the signing benchmarks share: a vkeyd of their own with one key,
// one application logged in, an RSA 2048 and an SM2 container made through
// SKF; and the commands the key receives per operation, from its trace.
#pragma once

#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/mount.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "bench/bench_support.h"
#include "zephskf/skf.h"

namespace zeph::bench {

[[noreturn]] inline void die(const char* what, unsigned long code) {
    std::fprintf(stderr, "%s failed: 0x%08lX\n", what, code);
    std::exit(1);
}
inline void must_skf(const char* what, ULONG rv) {
    if (rv != 0) die(what, rv);
}
inline LPSTR s(const char* text) { return const_cast<LPSTR>(text); }

inline constexpr const char* kApp = "BENCH";
inline constexpr const char* kUserPin = "24681357";

struct SkfToken {
    Vkeyd daemon;
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER rsa = nullptr, sm2 = nullptr;

    explicit SkfToken(const std::string& serial) : daemon({"--key", "serial=" + serial}) {
        setenv("ZEPHSKF_VBUS", daemon.socket().c_str(), 1);
        char names[256] = {};
        ULONG size = sizeof names;
        must_skf("SKF_EnumDev", SKF_EnumDev(TRUE, names, &size));
        must_skf("SKF_ConnectDev", SKF_ConnectDev(names, &dev));
        if (ExterAuth(dev, nullptr) != 1) die("ExterAuth", 0);
        must_skf("SKF_CreateApplication",
                 SKF_CreateApplication(dev, s(kApp), s("13572468"), 10, s(kUserPin), 10, 0xFF, &app));
        ULONG retry = 0;
        must_skf("SKF_VerifyPIN", SKF_VerifyPIN(app, USER_TYPE, s(kUserPin), &retry));
        RSAPUBLICKEYBLOB rsa_pub{};
        ECCPUBLICKEYBLOB sm2_pub{};
        must_skf("SKF_CreateContainer", SKF_CreateContainer(app, s("rsa"), &rsa));
        must_skf("SKF_GenRSAKeyPair", SKF_GenRSAKeyPair(rsa, 2048, &rsa_pub));
        must_skf("SKF_CreateContainer", SKF_CreateContainer(app, s("sm2"), &sm2));
        must_skf("SKF_GenECCKeyPair", SKF_GenECCKeyPair(sm2, SGD_SM2_1, &sm2_pub));
    }
    ~SkfToken() {
        SKF_CloseContainer(rsa);
        SKF_CloseContainer(sm2);
        SKF_CloseApplication(app);
        SKF_DisConnectDev(dev);
    }
    SkfToken(const SkfToken&) = delete;
    SkfToken& operator=(const SkfToken&) = delete;

    void ctl(const std::string& what) {
        const std::string cmd = std::string("'") + ZEPH_VKEYD_PATH + "' ctl --socket '" + daemon.socket() + "' " + what +
                                " >/dev/null";
        if (std::system(cmd.c_str()) != 0) die(cmd.c_str(), 0);
    }
    // The commands the key receives per call of `op`, over `n` calls.
    double commands_per(const std::function<void()>& op, int n) {
        const std::string file = daemon.socket() + ".trace";
        ctl("trace '" + file + "'");
        for (int i = 0; i < n; ++i) op();
        ctl("trace off");
        std::ifstream in(file);
        std::string line;
        int lines = 0;
        while (std::getline(in, line)) ++lines;
        std::remove(file.c_str());
        return static_cast<double>(lines) / n;
    }
};

// The library's call lock is one per user in /dev/shm: as root, the
// benchmark takes a private one, so that nothing else running contends.
inline void private_shm() {
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        mount("tmpfs", "/dev/shm", "tmpfs", 0, "mode=1777") == 0)
        return;
    std::fprintf(stderr, "note: no private /dev/shm (needs root); the call lock is shared with this user's "
                         "other processes\n");
}

// main() of a signing benchmark.
inline int run(int argc, char** argv) {
    private_shm();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

}  // namespace zeph::bench
