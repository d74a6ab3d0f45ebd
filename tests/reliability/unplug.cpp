// Unplug: the key is pulled out of a vkeyd at random points of a run of
// operations and put back. Every call in flight fails promptly with a
// defined code, leaves the lock free, and after the replug the same process
// connects again and carries on, its data intact.
//
//   rel_unplug [--ops N] [--vkeyd PATH] [--time-bars 0|1]
//
// --time-bars 0 leaves the slowest failing call unjudged (still reported).
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include "frame/process.h"
#include "platform/linux/posix.h"
#include "reliability/proc_common.h"
#include "support/vk_daemon.h"

using namespace zeph;
using namespace zeph::rel;

namespace {

// The file is created, written and read whole at this size, so each read can be compared with the
// last write in one go.
constexpr std::size_t kFileSize = 1024;

// Accepts success, the codes from 0x0A000001 to 0x0A00FFFF and the single code 0x0C00000A outside
// that range. 0x0A000000 itself counts as undefined, as does any other value.
bool defined(ULONG rc) { return rc == 0 || (rc >= 0x0A000001 && rc <= 0x0A00FFFF) || rc == 0x0C00000A; }

// The handles are opened in the order dev, app, con and are given up together: after a failure
// main disconnects dev and starts again from an empty Session.
struct Session {
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER con = nullptr;
};

// Connects, and makes the application the first time.
bool open_session(Session& s, bool create) {
    // Once this succeeds, a false return further down leaves s.dev set, and main disconnects it
    // before its next try.
    if (connect_first(&s.dev) != 0) return false;
    ULONG retry = 0;
    if (create) {
        // ExterAuth reports success as 1, while the SKF calls here report it as 0.
        if (ExterAuth(s.dev, nullptr) != 1) return false;
        if (SKF_CreateApplication(s.dev, zeph::rel::s("UNP"), zeph::rel::s("ADMIN1"), 10, zeph::rel::s("123456"), 10,
                                  0xFF, &s.app) != 0)
            return false;
        if (SKF_CreateFile(s.app, zeph::rel::s("F"), kFileSize, 0xFF, 0xFF) != 0) return false;
        // Making a container is the user's right.
        return SKF_VerifyPIN(s.app, 1, zeph::rel::s("123456"), &retry) == 0 &&
               SKF_CreateContainer(s.app, zeph::rel::s("C"), &s.con) == 0;
    } else {
        // The reopening path makes nothing. It relies on the application, file and container of
        // the first session having survived the unplug, so the names must match those used above.
        if (SKF_OpenApplication(s.dev, zeph::rel::s("UNP"), &s.app) != 0) return false;
        if (SKF_OpenContainer(s.app, zeph::rel::s("C"), &s.con) != 0) return false;
    }
    // Reached only when reopening, since the creating branch returns by itself. The PIN is
    // verified anew for each session.
    return SKF_VerifyPIN(s.app, 1, zeph::rel::s("123456"), &retry) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    int ops = 1000;
    std::string vkeyd;
    bool time_bars = true;
    // Options are read in pairs. A last option without a value is ignored, and so is a pair with
    // an unknown name.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--time-bars")
            time_bars = std::atoi(argv[i + 1]) != 0;
        else if (a == "--ops")
            ops = std::atoi(argv[i + 1]);
        else if (a == "--vkeyd")
            vkeyd = argv[i + 1];
    }
    test::VkDaemonOptions opts;
    opts.binary = vkeyd;
    test::VkDaemon daemon({"--key", "serial=UNPLUG1"}, opts);
    // The process id in the name keeps two runs at once from sharing a lock, and the unlink clears
    // one left under the same name.
    const std::string shm = "/zephskf-rel-unplug." + std::to_string(getpid());
    posix::unlink_named_lock(shm);
    install_process_platform(shm, daemon.socket_path());

    Session session;
    // Setup finishes before the puller thread starts, so no unplug can interrupt it.
    if (!open_session(session, true)) {
        std::fprintf(stderr, "unplug: setup failed\n");
        return 2;
    }
    std::atomic<bool> done{false};
    std::atomic<int> unplugs{0};
    std::atomic<bool> plugged{true};
    std::thread puller([&] {
        // The fixed seed repeats the same delays on every run, but which operation an unplug hits
        // still depends on scheduling.
        std::mt19937 rng(7);
        while (!done) {
            // The key stays in for 500 to 15499 microseconds, and below it stays out for 500 to
            // 10499.
            std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 15000));
            // Checked again after the sleep, so that no new unplug starts once the operations are
            // over.
            if (done) break;
            daemon.unplug(0);
            plugged = false;
            ++unplugs;
            std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 10000));
            daemon.plug(0);
            plugged = true;
        }
    });

    int ok = 0, failed = 0, undefined = 0, lock_left = 0, reconnects = 0, mismatches = 0;
    double slowest_failure_ms = 0, slowest_ms = 0;
    // While known is false, expected says nothing about the file, and a read is not compared. That
    // holds until the first successful write.
    bool connected = true, known = false;
    Bytes expected;
    std::mt19937 rng(3);
    for (int i = 0; i < ops; ++i) {
        // Tries again without limit while the key is out, pausing 1 ms between attempts. The old
        // device handle is disconnected first, including one left by an attempt that got only part
        // of the way.
        if (!connected) {
            if (session.dev != nullptr) SKF_DisConnectDev(session.dev);
            session = Session{};
            if (!open_session(session, false)) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                --i;  // an operation is only counted once it is attempted on a connection
                continue;
            }
            connected = true;
            ++reconnects;
        }
        const unsigned kind = rng() % 4;
        const std::uint64_t start = now_ns();
        ULONG rc = 0;
        Bytes data;
        switch (kind) {
            case 0: {
                DEVINFO info{};
                rc = SKF_GetDevInfo(session.dev, &info);
                break;
            }
            case 1:
                data = pattern(kFileSize, 1, static_cast<std::uint32_t>(i));
                rc = SKF_WriteFile(session.app, zeph::rel::s("F"), 0, data.data(), kFileSize);
                if (rc == 0) {
                    expected = data;
                    known = true;
                } else {
                    known = false;  // a write cut short leaves some chunks old, some new
                }
                break;
            case 2: {
                Bytes back(kFileSize);
                ULONG n = static_cast<ULONG>(kFileSize);
                rc = SKF_ReadFile(session.app, zeph::rel::s("F"), 0, kFileSize, back.data(), &n);
                if (rc == 0 && known && back != expected) ++mismatches;
                break;
            }
            // Import and export count as one operation: the export runs only if the import
            // succeeded, and rc keeps the first failure. The comparison is with this round's own
            // certificate, so an import cut short earlier cannot cause a false mismatch.
            case 3: {
                Bytes cert = pattern(2500, 2, static_cast<std::uint32_t>(i)), back(2500);
                ULONG n = 2500;
                rc = SKF_ImportCertificate(session.con, 1, cert.data(), 2500);
                if (rc == 0) rc = SKF_ExportCertificate(session.con, 1, back.data(), &n);
                if (rc == 0 && back != cert) ++mismatches;
                break;
            }
        }
        // Nanoseconds to milliseconds: 2500000 becomes 2.5. For the certificate case this spans
        // both calls.
        const double ms = static_cast<double>(now_ns() - start) / 1e6;
        slowest_ms = std::max(slowest_ms, ms);
        if (!defined(rc)) ++undefined;
        // The call has returned on this same thread, so a lock still held here was left behind by
        // it.
        if (process().lock().held_by_me()) ++lock_left;
        if (rc == 0) {
            ++ok;
        } else {
            ++failed;
            slowest_failure_ms = std::max(slowest_failure_ms, ms);
            // Any failure, whatever its code, gives up the session, and the next turn reconnects
            // before it attempts an operation.
            connected = false;
        }
    }
    done = true;
    puller.join();
    if (!plugged) daemon.plug(0);
    // Carries on after the last replug.
    int after = 0;
    if (session.dev != nullptr) SKF_DisConnectDev(session.dev);
    session = Session{};
    // Up to 100 attempts with 10 ms between them, so the pauses add up to at most about a second.
    for (int t = 0; t < 100 && !open_session(session, false); ++t)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    for (int t = 0; t < 20; ++t) {
        DEVINFO info{};
        after += SKF_GetDevInfo(session.dev, &info) == 0;
    }
    posix::unlink_named_lock(shm);
    std::printf("unplug: %d operations, %d unplugs: %d succeeded, %d failed (%d undefined codes), %d reconnects\n", ops,
                unplugs.load(), ok, failed, undefined, reconnects);
    std::printf(
        "unplug: slowest failing call %.2f ms, slowest call %.2f ms; lock left held %d; data mismatches %d; "
        "calls after the last replug %d/20\n",
        slowest_failure_ms, slowest_ms, lock_left, mismatches, after);
    // A run in which no call failed does not pass, because then no unplug was seen to hit an
    // operation. Only failing calls are held to the 1000 ms bar; the slowest call overall is just
    // printed. Exit status 1 means a failed verdict, 2 a failed setup.
    const bool pass = undefined == 0 && lock_left == 0 && mismatches == 0 && after == 20 && failed > 0 &&
                      (!time_bars || slowest_failure_ms < 1000.0);
    std::printf("unplug: %s\n", pass ? "passed" : "FAILED");
    return pass ? 0 : 1;
}
