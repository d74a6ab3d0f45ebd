// One client's bytes through vkeyd's framing and dispatch, in process, on a
// fresh bus of two keys with a foreign device between them.
//
// Input byte 0 picks the shape of the rest:
//   even: a raw byte stream, cut into frames as a connection would be;
//   odd:  chunks of u16 little-endian length and bytes, each written to the
//         first key as a command report and answered, so that arbitrary
//         command reports reach the key.
// The stream stops where the daemon would drop the connection. Every reply
// must be one well-formed frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/vbus/protocol.h"
#include "vkey/daemon.h"
#include "vkey/virtual_bus.h"

namespace {

namespace proto = vkey::proto;

std::vector<vkey::DeviceSpec> devices() {
    vkey::DeviceSpec a, f, b;
    a.serial = "FUZZ-A";
    f.is_key = false;
    f.vendor_id = 0x1234;
    f.product_id = 0x5678;
    b.serial = "FUZZ-B";
    return {a, f, b};
}

// Runs one frame body; false when the daemon would drop the connection.
bool run(vkey::Session& s, const std::uint8_t* body, std::size_t n, std::vector<std::uint8_t>& reply) {
    reply.clear();
    if (!s.handle(body, n, reply).empty()) {
        if (!reply.empty()) std::abort();  // a dropped frame is never answered
        return false;
    }
    if (reply.size() < 5 || proto::read_le32(reply.data()) != reply.size() - 4 ||
        reply.size() - 4 > proto::kMaxReplyFrame || (body[0] | proto::kReplyBit) != reply[4])
        std::abort();
    return true;
}

bool run_frame(vkey::Session& s, proto::Op op, const std::vector<std::uint8_t>& payload, std::vector<std::uint8_t>& reply) {
    std::vector<std::uint8_t> f;
    proto::FrameWriter w(f);
    w.begin(op);
    w.put_bytes(payload.data(), payload.size());
    w.finish();
    return run(s, f.data() + 4, f.size() - 4, reply);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::vector<vkey::DeviceSpec> specs = devices();
    vkey::VirtualBus bus;
    for (const auto& d : specs) bus.add(d);
    std::vector<std::uint8_t> reply;
    reply.reserve(proto::kMaxRequestFrame);
    {
        // No trace switch: fuzz input must not name files to create.
        vkey::Session session(bus, specs, nullptr);

        // Handle 1 is the first key, so both shapes reach it without guessing its path.
        const std::string path = bus.list().at(0).path;
        std::vector<std::uint8_t> open{static_cast<std::uint8_t>(path.size()), 0};
        open.insert(open.end(), path.begin(), path.end());
        if (!run_frame(session, proto::Op::open, open, reply) || proto::read_le32(reply.data() + 5) != 1) std::abort();

        const std::uint8_t* p = data + 1;
        std::size_t left = size - 1;
        if ((data[0] & 1) == 0) {
            while (left >= 4) {
                const std::uint32_t n = proto::read_le32(p);
                if (!proto::frame_length_ok(n, proto::kMaxRequestFrame) || left - 4 < n) break;
                if (!run(session, p + 4, n, reply)) break;
                p += 4 + n;
                left -= 4 + n;
            }
        } else {
            while (left >= 2) {
                std::size_t n = static_cast<std::size_t>(p[0] | (p[1] << 8));
                p += 2;
                left -= 2;
                if (n > left) n = left;
                // The connection never passes on a frame over the limit.
                if (n > proto::kMaxRequestFrame - 5) n = proto::kMaxRequestFrame - 5;
                std::vector<std::uint8_t> set{1, 0, 0, 0};
                set.insert(set.end(), p, p + n);
                p += n;
                left -= n;
                if (!run_frame(session, proto::Op::set_feature, set, reply)) std::abort();
                if (!run_frame(session, proto::Op::get_feature, {1, 0, 0, 0, 0, 8, 0, 0, 32}, reply)) std::abort();
            }
        }
    }
    // The session closed its handles: the key takes a new client as usual.
    const auto present = bus.list();
    if (!present.empty()) {
        zeph::DevHandle h = bus.open(present[0].path);
        if (h == nullptr) std::abort();
        bus.close(h);
    }
    return 0;
}
