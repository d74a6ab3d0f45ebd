// The same full session through a vkeyd with --trace: the trace file it
// writes holds none of the session's secrets.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "platform/linux/posix.h"
#include "reliability/proc_common.h"
#include "reliability/secret_session.h"
#include "support/vk_daemon.h"

namespace zeph::rel {
namespace {

TEST(SecretsThroughVkeyd, TheTraceFileHoldsNoPinPinHashOrKey) {
    const std::string trace = "/tmp/zephskf-rel-trace." + std::to_string(getpid());
    test::VkDaemonOptions opts;
    opts.binary = VKEYD_PATH;
    opts.extra_args = {"--trace", trace};
    test::VkDaemon daemon({"--key", "serial=TRACE1"}, opts);
    const std::string shm = "/zephskf-rel-secrets." + std::to_string(getpid());
    // An object of this name left by an earlier run with the same process id would otherwise be
    // picked up with its old contents.
    posix::unlink_named_lock(shm);
    install_process_platform(shm, daemon.socket_path());

    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    ASSERT_EQ(connect_first(&dev), 0u);
    ASSERT_EQ(ExterAuth(dev, nullptr), 1);
    // The two PINs have to be the ones secrets::run verifies, ADMIN1 for the administrator and
    // 123456 for the user.
    ASSERT_EQ(SKF_CreateApplication(dev, s("SEC"), s("ADMIN1"), 5, s("123456"), 5, 0xFF, &app), 0u);
    secrets::run(dev, app);
    daemon.stop();
    posix::unlink_named_lock(shm);

    std::ifstream in(trace);
    std::stringstream text;
    text << in.rdbuf();
    std::remove(trace.c_str());
    // A missing file leaves the text empty, and an empty text contains no secret, so the size is
    // checked before the scan.
    ASSERT_GT(text.str().size(), 200u);
    secrets::scan(text.str());
}

}  // namespace
}  // namespace zeph::rel
