#include "device/device_info.h"

#include <algorithm>

#include "channel/exchange.h"

namespace zeph {
namespace {

std::string text_field(const Reply& r, std::size_t offset) {
    if (r.len <= offset) return {};
    const std::size_t end = std::min(r.len, offset + devinfo::kTextWidth);
    const auto* first = r.data.data() + offset;
    const auto* last = std::find(first, r.data.data() + end, std::uint8_t{0});
    return std::string(first, last);
}

}  // namespace

std::optional<DevNames> read_dev_names(Process& p, DevHandle dev) {
    const Command cmd(kClaPlain, ins::kGetDevInfo, 0, 0, devinfo::kAskedLength);
    Reply r;
    if (exchange(p, dev, cmd, r) != err::kOk) return std::nullopt;
    return DevNames{text_field(r, devinfo::kLabelOffset), text_field(r, devinfo::kSerialOffset)};
}

void close_dev(Process& p, DevHandle dev) {
    if (dev != nullptr && dev != invalid_handle()) p.bus().close(dev);
}

}  // namespace zeph
