#include "device/admin.h"

#include <algorithm>
#include <cstring>

#include "channel/caller_memory.h"
#include "channel/exchange.h"
#include "device/device_info.h"
#include "zephskf_settings.h"

namespace zeph {
namespace {

constexpr std::size_t kInitKeyOffset = 194;  // the secure-messaging key's place in the record
constexpr std::size_t kInitKeyEnd = kInitKeyOffset + 16;
constexpr std::size_t kInitTrailer = 226;

std::uint16_t le16(const std::uint8_t* b) { return static_cast<std::uint16_t>(b[0] | (b[1] << 8)); }

}  // namespace

err::Code get_dev_info(Process& p, DevHandle dev, void* out, std::size_t cap) {
    const Command cmd(kClaPlain, ins::kGetDevInfo, 0, 0, devinfo::kAskedLength);
    return exchange(p, dev, cmd, AnswerSink{static_cast<std::uint8_t*>(out), cap, nullptr});
}

err::Code set_name(Process& p, DevHandle dev, NameKind kind, const char* text, std::size_t len) {
    Command cmd(kClaPlain, ins::kSetName, static_cast<std::uint8_t>(kind), 0, 0);
    cmd.bytes(text, len);
    return exchange(p, dev, cmd);
}

err::Code transmit(Process& p, DevHandle dev, const std::uint8_t* record, std::size_t len, std::uint8_t* answer,
                   ULONG* answer_len) {
    const std::uint16_t t = le16(record + len - 2);
    const std::uint16_t lc = le16(record + 4);
    Command cmd(record[0], record[1], record[2], record[3], le16(record + 6));
    cmd.bytes(record + transport::kHeaderSize, lc);
    // The answer buffer holds T bytes, and no more than the caller said it
    // holds; without a buffer only T bounds the answer.
    const bool stated = answer != nullptr && answer_len != nullptr;
    CallerOut out(answer, stated ? std::min<std::size_t>(*answer_len, t) : t);
    Reply r;
    const err::Code rc = exchange(p, dev, cmd, r);
    if (rc != err::kOk) return rc;
    if (answer_len != nullptr) *answer_len = static_cast<std::uint32_t>(r.len);
    return out.put(r.data.data(), r.len);
}

err::Code dev_init(Process& p, DevHandle dev, std::uint8_t record[kInitRecordSize]) {
    record[0] = 1;
    record[1] = 0;
    record[kInitTrailer] = 1;
    record[kInitTrailer + 1] = 0;
    Command cmd(kClaSecure, ins::kDevInit, 0, 0, 0);
    cmd.zeros(2)
        .bytes(record, kInitKeyOffset)
        .bytes(settings::kSecureMessagingKey.data(), settings::kSecureMessagingKey.size())
        .bytes(record + kInitKeyEnd, kInitRecordSize - kInitKeyEnd);
    return secure_exchange(p, dev, cmd);  // the command wipes its copy of the key
}

}  // namespace zeph
