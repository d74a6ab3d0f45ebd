// Steering the devices of the zephskf-sandbox this test runs in.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace zeph::test::sandbox {

inline constexpr char kControl[] = "/dev/.zephskf-sandbox/control";

// One line of the control language ("unplug 0", "fault 0 not_ready_reads=3").
inline void control(const std::string& line) {
    std::ofstream out(kControl);
    out << line << '\n';
    out.flush();
    ASSERT_TRUE(out.good()) << "control '" << line << "' refused; is this test running in zephskf-sandbox?";
}

// A number from the control file's line for a bus position, e.g.
// counter(0, "commands"); -1 when it is not there.
inline long counter(std::size_t position, const std::string& name) {
    std::ifstream in(kControl);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::size_t p = 0;
        if (!(words >> p) || p != position) continue;
        for (std::string w; words >> w;)
            if (w.rfind(name + "=", 0) == 0) return std::stol(w.substr(name.size() + 1));
    }
    return -1;
}

// Polls until `done` holds, for at most a minute; false if it never did.
inline bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace zeph::test::sandbox
