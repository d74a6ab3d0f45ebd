// A scripted key with an open application (identifier 0x0201) and a
// container in it (identifier 0x0403), for the container, certificate and
// RSA tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "application/app_table.h"
#include "frame/process.h"
#include "support/fake_platform.h"
#include "zephskf/skf.h"

namespace zeph::test {

// Sets up each test with fakes in place of the platform and two handle records entered straight
// into the process table, so no command has been sent yet and command indices start at 0. The
// container refers to its application by identifier, not by pointer, and both records carry the
// same device handle. A test queues the answers first, then calls the library, then reads the
// recorded commands back by index.
class KeysFixture : public ::testing::Test {
protected:
    void SetUp() override {
        fake = install_fakes();
        dev = ScriptedBus::handle_of(0);
        HandleRecord* a = process().handles.create(HandleKind::application);
        a->object_id = 0x0201;
        a->dev = dev;
        enter_application(process(), a);
        app = a;
        HandleRecord* c = process().handles.create(HandleKind::container);
        c->object_id = 0x0403;
        c->parent_id = 0x0201;
        c->dev = dev;
        container = c;
    }

    static LPSTR s(const char* text) { return const_cast<LPSTR>(text); }

    void answer_ok(std::size_t times = 1, const Bytes& data = {}) {
        for (std::size_t i = 0; i < times; ++i) fake.bus->script.push_back(ok_answer(data));
    }
    void answer_status(std::uint16_t sw) { fake.bus->script.push_back(status_answer(sw)); }

    std::string sent(std::size_t i) const { return to_hex(fake.bus->command(i)); }
    // The header of the i-th command only.
    std::string header(std::size_t i) const { return sent(i).substr(0, 16); }
    std::size_t sent_count() const { return fake.bus->written.size(); }
    // Looks at the last debug line only, so it has to follow the refused call directly. With no
    // line at all it gives false instead of reading from an empty list.
    bool debug_names(const char* fn) const {
        const std::string want = std::string(fn) + ", warning!! input pointer parameter is NULL, return!! \n";
        return !fake.debug->lines.empty() && fake.debug->lines.back() == want;
    }

    FakePlatform fake{};
    DEVHANDLE dev = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER container = nullptr;
};

}  // namespace zeph::test
