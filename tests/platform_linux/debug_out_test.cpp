// ZEPHSKF_DEBUG: the library's debug lines on stderr or in a file instead of
// syslog, for machines where syslog is out of reach.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/linux/posix.h"

namespace zeph::posix {
namespace {

namespace fs = std::filesystem;

std::string slurp(const std::string& path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

class DebugOutTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "zeph-debug-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override {
        ::unsetenv("ZEPHSKF_DEBUG");
        fs::remove_all(dir);
    }
    // What one line written with ZEPHSKF_DEBUG set to value shows on stderr.
    static std::string stderr_with(const char* value, const char* line) {
        if (value) ::setenv("ZEPHSKF_DEBUG", value, 1);
        else ::unsetenv("ZEPHSKF_DEBUG");
        ::testing::internal::CaptureStderr();
        auto out = make_debug_out();
        out->write(line);
        return ::testing::internal::GetCapturedStderr();
    }
    std::string dir;
};

TEST_F(DebugOutTest, StderrOnlyWhenAsked) {
    const char* line = "SKF_ConnectDev, warning!! input pointer parameter is NULL, return!! \n";
    EXPECT_EQ(stderr_with(nullptr, line), "") << "syslog by default";
    EXPECT_EQ(stderr_with("", line), "");
    EXPECT_EQ(stderr_with("0", line), "");
    EXPECT_EQ(stderr_with("1", line), std::string("zephskf: ") + line);
    EXPECT_EQ(stderr_with("1", "no newline"), "zephskf: no newline\n") << "one line each";
}

TEST_F(DebugOutTest, APathGetsTheLinesAppendedAndIsTheUsersAlone) {
    const std::string path = dir + "/debug.log";
    {
        std::ofstream(path) << "earlier\n";
    }
    ::chmod(path.c_str(), 0600);
    EXPECT_EQ(stderr_with(path.c_str(), "one \n"), "");
    stderr_with(path.c_str(), "two \n");
    EXPECT_EQ(slurp(path), "earlier\nzephskf: one \nzephskf: two \n");

    const std::string fresh = dir + "/fresh.log";
    stderr_with(fresh.c_str(), "x\n");
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // A link is not followed: the lines go to stderr instead, with a reason.
    const std::string target = dir + "/target", link = dir + "/link";
    std::ofstream(target) << "";
    fs::create_symlink(target, link);
    const std::string shown = stderr_with(link.c_str(), "y\n");
    EXPECT_NE(shown.find("zephskf: y\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find(link), std::string::npos) << shown;
    EXPECT_EQ(slurp(target), "");
}

}  // namespace
}  // namespace zeph::posix
