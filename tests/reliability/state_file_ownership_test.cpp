// vkeyd's state file: one daemon per file, and an answer that agrees with
// what the file holds.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "vkey/state_file.h"
#include "vkey/virtual_key.h"

namespace {

namespace fs = std::filesystem;

class StateFileOwnership : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "vkey-own-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string dir;
};

TEST_F(StateFileOwnership, SecondDaemonOnOneFileIsRefusedWhileTheFirstLives) {
    const std::string path = dir + "/key.json";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t first = fork();
    if (first == 0) {
        close(ready[0]);
        vkey::VirtualKey key(vkey::Config{}, path);
        (void)!write(ready[1], "r", 1);
        for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    try {
        vkey::VirtualKey second(vkey::Config{}, path);
        ADD_FAILURE() << "a second daemon took the file";
    } catch (const vkey::StateFileError& e) {
        EXPECT_NE(std::string(e.what()).find("in use by another vkeyd (pid " + std::to_string(first) + ")"),
                  std::string::npos)
            << e.what();
    }
    kill(first, SIGKILL);
    waitpid(first, nullptr, 0);
    EXPECT_NO_THROW(vkey::VirtualKey(vkey::Config{}, path)) << "the lock goes with the process";
}

std::string contents(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A directory that can be written but not opened for its sync: a save that
// reports failure must have left the old text, and one that reports success
// the new.
TEST_F(StateFileOwnership, SaveReportsWhatTheFileHolds) {
    const std::string sub = dir + "/d";
    const std::string path = sub + "/key.json";
    ASSERT_EQ(::mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(dir.c_str(), 0711), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        // Root opens any directory: the check needs an ordinary user.
        if (geteuid() == 0 && (chown(sub.c_str(), 65534, 65534) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
            _exit(77);
        try {
            vkey::write_state_file(path, "OLD");
        } catch (...) {
            _exit(3);
        }
        if (::chmod(sub.c_str(), 0300) != 0) _exit(4);
        bool reported_ok = true;
        try {
            vkey::write_state_file(path, "NEW");
        } catch (const vkey::StateFileError&) {
            reported_ok = false;
        }
        ::chmod(sub.c_str(), 0700);
        const std::string now = contents(path);
        if (reported_ok) _exit(now == "NEW" ? 0 : 5);
        _exit(now == "OLD" ? 0 : 6);  // 6: refused, yet the file holds it
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 77) GTEST_SKIP() << "cannot become an ordinary user";
    EXPECT_EQ(WEXITSTATUS(st), 0);
}

}  // namespace
