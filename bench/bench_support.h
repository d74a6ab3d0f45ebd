// What the process-level benchmarks share: the real POSIX platform on a lock
// of their own (so that nothing else running on the machine contends for
// it), a vkeyd to talk to, and a bus that counts what crosses it.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "frame/process.h"
#include "platform/linux/posix.h"
#include "transport/transport.h"

namespace zeph::bench {

inline std::string private_lock_name(const char* what) {
    return std::string("/zephskf_bench_") + what + "_" + std::to_string(getpid());
}

// Installs the POSIX platform over `bus` on the lock `lock_name` and opens
// the first key; exits when there is none.
inline DevHandle install(std::unique_ptr<HidBus> bus, const std::string& lock_name,
                         std::unique_ptr<NamedLock> lock = nullptr) {
    Platform p;
    p.bus = std::move(bus);
    p.lock = lock ? std::move(lock) : posix::make_named_lock(lock_name);
    p.clock = posix::make_clock();
    p.process = posix::make_process_info();
    p.debug = posix::make_debug_out();
    install_platform(std::move(p));
    DevHandle h = transport::open_by_index(process(), 0);
    if (h == nullptr) {
        std::fprintf(stderr, "no key on the bench bus\n");
        std::exit(1);
    }
    return h;
}

// Forwards to another bus, counting the reports and their bytes.
class CountingBus final : public HidBus {
public:
    explicit CountingBus(std::unique_ptr<HidBus> inner) : inner_(std::move(inner)) {}
    std::uint64_t commands = 0, command_bytes = 0, reads = 0, answer_bytes = 0;
    void reset() { commands = command_bytes = reads = answer_bytes = 0; }

    std::vector<HidInterface> list() override { return inner_->list(); }
    DevHandle open(const std::string& path) override { return inner_->open(path); }
    void close(DevHandle h) override { inner_->close(h); }
    int feature_report_length(DevHandle h) override { return inner_->feature_report_length(h); }
    bool set_feature(DevHandle h, const std::uint8_t* r, std::size_t n) override {
        ++commands;
        command_bytes += n;
        return inner_->set_feature(h, r, n);
    }
    ReadStatus get_feature(DevHandle h, std::uint8_t* b, std::size_t cap) override {
        ++reads;
        answer_bytes += cap;
        return inner_->get_feature(h, b, cap);
    }

private:
    std::unique_ptr<HidBus> inner_;
};

#ifdef ZEPH_VKEYD_PATH
// A vkeyd of its own, on a socket in a fresh directory, stopped at the end.
class Vkeyd {
public:
    explicit Vkeyd(std::vector<std::string> devices) {
        char dir[] = "/tmp/zephskf-bench.XXXXXX";
        if (mkdtemp(dir) == nullptr) fail("mkdtemp");
        dir_ = dir;
        socket_ = dir_ + "/vkeyd.sock";
        std::vector<std::string> args{ZEPH_VKEYD_PATH, "--socket", socket_};
        args.insert(args.end(), devices.begin(), devices.end());
        pid_ = fork();
        if (pid_ == 0) {
            std::vector<char*> argv;
            for (std::string& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            struct stat st{};
            if (stat(socket_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) break;
            if (waitpid(pid_, nullptr, WNOHANG) == pid_ || std::chrono::steady_clock::now() > end) fail("vkeyd start");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    ~Vkeyd() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
        std::string rm = "rm -rf '" + dir_ + "'";
        (void)!std::system(rm.c_str());
    }
    Vkeyd(const Vkeyd&) = delete;
    Vkeyd& operator=(const Vkeyd&) = delete;

    const std::string& socket() const { return socket_; }

private:
    [[noreturn]] static void fail(const char* what) {
        std::fprintf(stderr, "%s failed\n", what);
        std::exit(1);
    }

    std::string dir_, socket_;
    pid_t pid_ = -1;
};
#endif

}  // namespace zeph::bench
