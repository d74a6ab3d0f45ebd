#include "transport/transport.h"

#include <cstring>

namespace zeph::transport {

std::uint8_t report_id_for(std::size_t lc) {
    if (lc + 12 < 320) return static_cast<std::uint8_t>((lc + 12) / 64 + 1);
    return 32;
}

std::size_t report_length(std::uint8_t report_id) { return static_cast<std::size_t>(report_id) * 64 + 1; }

DevHandle open_by_index(Process& p, unsigned n) {
    unsigned match = 0;
    for (const HidInterface& itf : p.bus().list()) {
        if (itf.vendor_id != kVendorId || itf.product_id != kProductId) continue;
        DevHandle h = p.bus().open(itf.path);
        if (h == nullptr || h == invalid_handle()) continue;  // an interface we cannot open is skipped
        p.report_caps.forget(h);
        if (match == n) return h;
        p.bus().close(h);
        ++match;
    }
    return nullptr;
}

std::uint32_t send_command(Process& p, DevHandle dev, const std::uint8_t header[kHeaderSize],
                           const std::uint8_t* data, std::size_t lc) {
    if (dev == nullptr || dev == invalid_handle() || lc > kMaxCommandData) return bad_handle;
    // Asking costs the system two calls (or vkeyd a round trip); the answer
    // cannot change while the handle stays open and working.
    if (!p.report_caps.has(dev)) {
        const int declared = p.bus().feature_report_length(dev);
        if (declared < 0) return bad_handle;
        if (declared == 0) return no_feature_report;
        p.report_caps.add(dev);
    }

    const std::uint8_t id = report_id_for(lc);
    const std::size_t len = report_length(id);
    std::uint8_t* r = p.report.data();
    std::memset(r, 0, len);
    r[0] = id;
    std::memcpy(r + 4, header, kHeaderSize);
    if (lc != 0) std::memcpy(r + 12, data, lc);
    const bool sent = p.bus().set_feature(dev, r, len);
    wipe(r, len);  // command data may carry secrets; nothing of a command outlives its send
    if (!sent) p.report_caps.forget(dev);
    return sent ? ok : write_failed;
}

std::uint32_t receive_answer(Process& p, DevHandle dev, std::uint8_t* answer, std::size_t* n) {
    std::uint8_t* buf = p.answer.data();
    // The limit counts from before the first read, which may itself take a
    // while on a real interface.
    const std::uint32_t start = p.clock().tick_ms();
    for (;;) {
        buf[0] = kAnswerReportId;
        const ReadStatus st = p.bus().get_feature(dev, buf, kAnswerReportSize);
        if (st == ReadStatus::ok) break;
        if (st == ReadStatus::failed) {
            p.report_caps.forget(dev);
            return read_failed;
        }
        // Not ready yet: the key is still working on the command.
        if (static_cast<std::uint32_t>(p.clock().tick_ms() - start) > kReadLimitMs) return read_failed;
        p.clock().sleep_ms(kReadRetryMs);
    }
    const std::size_t len = static_cast<std::size_t>(buf[4]) | (static_cast<std::size_t>(buf[5]) << 8);
    if (len > kMaxAnswer) return read_failed;
    std::memcpy(answer, buf + 6, len);
    wipe(buf, 6 + len);
    *n = len;
    return ok;
}

}  // namespace zeph::transport
