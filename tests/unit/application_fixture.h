// A scripted key with one connected device, and helpers to open applications
// on it, for the application, PIN and file tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/fake_platform.h"
#include "zephskf/skf.h"

namespace zeph::test {

class AppFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fake = install_fakes();
        dev = ScriptedBus::handle_of(0);
    }

    static LPSTR s(const char* text) { return const_cast<LPSTR>(text); }

    // The open command's 10-byte answer, the identifier in bytes 8..9.
    static Bytes open_answer(std::uint16_t id) {
        Bytes b(10, 0);
        b[8] = static_cast<std::uint8_t>(id);
        b[9] = static_cast<std::uint8_t>(id >> 8);
        return b;
    }

    // Opens an application with the given identifier; the wire record is cleared after.
    HAPPLICATION open_app(std::uint16_t id) {
        fake.bus->script.push_back(ok_answer(open_answer(id)));
        HAPPLICATION h = nullptr;
        EXPECT_EQ(SKF_OpenApplication(dev, s("APP"), &h), 0u);
        fake.bus->written.clear();
        return h;
    }

    std::string sent(std::size_t i) const { return to_hex(fake.bus->command(i)); }
    std::size_t sent_count() const { return fake.bus->written.size(); }

    FakePlatform fake{};
    DEVHANDLE dev = nullptr;
};

}  // namespace zeph::test
