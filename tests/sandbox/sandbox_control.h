// Steering the devices of the zephskf-sandbox this test runs in.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace zeph::test::sandbox {

inline constexpr char kControl[] = "/dev/.zephskf-sandbox/control";

// One line of the control language ("unplug 0", "fault 0 not_ready_reads=3").
inline void control(const std::string& line) {
    std::ofstream out(kControl);
    out << line << '\n';
    out.flush();
    ASSERT_TRUE(out.good()) << "control '" << line << "' refused; is this test running in zephskf-sandbox?";
}

}  // namespace zeph::test::sandbox
