// A session with a malicious key for the family fuzz targets: the choices of
// the sequence (which export, which lengths and flags) and every answer the
// key gives come from one fuzz input, in the order the calls need them.
// Objects a family only builds on (an open application, a container) are
// opened with sound answers from the harness, so the input goes to the
// family itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "frame/process.h"
#include "frame/shared_cells.h"
#include "fuzz_script.h"
#include "support/fake_platform.h"
#include "zephskf/skf.h"

namespace zeph::fuzz {

// A caller's buffer of exactly n bytes on the heap, so the sanitizer sees
// any byte written past it.
class Out {
public:
    explicit Out(std::size_t n) : n_(n), p_(new std::uint8_t[n == 0 ? 1 : n]) {
        std::memset(p_.get(), 0x5A, n_ ? n_ : 1);
    }
    BYTE* get() { return p_.get(); }
    char* str() { return reinterpret_cast<char*>(p_.get()); }
    std::size_t size() const { return n_; }

private:
    std::size_t n_;
    std::unique_ptr<std::uint8_t[]> p_;
};

class Session {
public:
    Session(const std::uint8_t* data, std::size_t size) : fake_(test::install_fakes()), in_(data, size) {
        fake_.bus->on_write = [this](const test::Bytes&) {
            if (setup_) return;
            fake_.bus->script.clear();
            // A run of "not ready" answers ends with the answer itself; the
            // transport gives up on its own after 45 s of them.
            for (int i = 0; i < 1000; ++i) {
                const test::Answer a = in_.next();
                fake_.bus->script.push_back(a);
                if (a.kind != test::Answer::not_ready || in_.empty()) break;
            }
        };
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    bool more() const { return !in_.empty(); }
    std::uint8_t u8() { return in_.byte(); }
    std::uint16_t u16() { return in_.u16(); }
    std::uint32_t u32() { return in_.u16() | (static_cast<std::uint32_t>(in_.u16()) << 16); }
    // A length up to max, small ones more often.
    std::size_t len(std::size_t max) {
        const std::uint8_t k = u8();
        const std::size_t v = (k & 0x80) ? (static_cast<std::size_t>(k & 0x7F) << 8 | u8()) : k;
        return max == 0 ? 0 : v % (max + 1);
    }
    void fill(void* p, std::size_t n) {
        auto* b = static_cast<std::uint8_t*>(p);
        for (std::size_t i = 0; i < n; ++i) b[i] = u8();
    }

    test::ScriptedBus& bus() { return *fake_.bus; }
    test::FakeClock& clock() { return *fake_.clock; }
    DEVHANDLE dev() const { return test::ScriptedBus::handle_of(0); }

    // Runs an export with the given sound answers, none from the input.
    template <class Call>
    ULONG with_answers(std::initializer_list<test::Answer> answers, Call call) {
        setup_ = true;
        fake_.bus->script.assign(answers.begin(), answers.end());
        const ULONG rc = call();
        fake_.bus->script.clear();
        setup_ = false;
        check();
        return rc;
    }

    HAPPLICATION app() {
        HAPPLICATION h = nullptr;
        test::Bytes open(10, 0);
        open[8] = 0x01;
        with_answers({test::ok_answer(open)}, [&] { return SKF_OpenApplication(dev(), const_cast<LPSTR>("APP"), &h); });
        return h;
    }

    HCONTAINER container(HAPPLICATION app) {
        HCONTAINER h = nullptr;
        with_answers({test::ok_answer({0x02, 0x00})},
                     [&] { return SKF_OpenContainer(app, const_cast<LPSTR>("CON"), &h); });
        return h;
    }

    // After every export: the call lock and the busy flag are free again.
    void check() {
        const auto* cells = reinterpret_cast<const SharedCells*>(fake_.lock->block.data());
        if (fake_.lock->held != 0 || cells->busy != 0) __builtin_trap();
    }

private:
    test::FakePlatform fake_;
    Script in_;
    bool setup_ = false;
};

// A bounded number of export calls per input keeps each run short.
inline constexpr int kMaxCalls = 24;

}  // namespace zeph::fuzz
