/*
 * Sends one command to a device and turns its answer into an error code plus data for the caller.
 * The public exchange functions check the command and pass it to run(), which waits for the device
 * lock, wraps a secure command, sends it and reads the answer under a BusyScope, then unwraps and
 * delivers the data. A secure command first needs a challenge, so run() calls get_challenge(),
 * which enters run() again with its own command before the outer one is marked unread.
 */
#include "channel/exchange.h"

#include <algorithm>
#include <cstring>
#include <optional>

#include "channel/secure_messaging.h"
#include "channel/sm4.h"
#include "frame/device_lock.h"

namespace zeph {
namespace {

// Copies an answer's data through the sink's capacity.
err::Code deliver(AnswerSink sink, const std::uint8_t* data, std::size_t len) {
    if (sink.dest != nullptr) {
        // Checked before the copy, so an answer that is too long leaves both dest and the length
        // untouched.
        if (len > sink.cap) return err::kTransport;
        std::memcpy(sink.dest, data, len);
    }
    if (sink.len != nullptr) *sink.len = len;
    return err::kOk;
}

err::Code run(Process& p, DevHandle dev, const Command& cmd, AnswerSink sink, bool secret_block,
              const Key16* key = nullptr) {
    if (cmd.overflowed()) return err::kInvalidParam;
    const bool secure = cmd.secure();
    const std::size_t lc = cmd.lc();
    // wrap() appends the MAC in the same buffer, so the data must leave 4 bytes free.
    if (secure && lc > sm::kMaxData) return err::kInvalidParam;
    // wrap() encrypts bytes 2..17 in place; with fewer than 18 it would take in unset bytes of
    // send.
    if (secure && secret_block && lc < sm::kSecretEnd) return err::kInvalidParam;

    if (secret_block) expire_device_lock(p);
    if (const err::Code rc = wait_device_lock(p, dev); rc != err::kOk) return rc;
    if (!secret_block) expire_device_lock(p);

    std::array<std::uint8_t, transport::kMaxCommandData> send;
    if (lc != 0) std::memcpy(send.data(), cmd.data(), lc);
    std::size_t sent_lc = lc;
    // One key schedule serves the data, the MAC and the answer.
    std::optional<sm4::Schedule> sched;
    if (secure) {
        sched.emplace(key != nullptr ? key->data() : p.sm_key.data());
        // A failed challenge is not reported: the key judges the MAC.
        std::uint8_t iv[16] = {};
        (void)get_challenge(p, dev, iv);
        sent_lc = sm::wrap(*sched, cmd, iv, secret_block, send.data());
    }
    std::uint8_t header[8];
    // Lc counts the MAC, as in the header that wrap() puts under the MAC: 18 data bytes go out
    // with Lc 22.
    cmd.header(header, static_cast<std::uint16_t>(sent_lc));

    std::array<std::uint8_t, transport::kMaxAnswer> answer;
    std::size_t n = 0;
    std::uint32_t tr;
    {
        BusyScope busy(p);
        if (busy.code() != err::kOk) {
            wipe(send.data(), sent_lc);
            return busy.code();
        }
        if (p.unread.has(dev)) {
            // A cancelled call's answer: read it out of the way, or this
            // command would take it for its own.
            std::size_t stale = 0;
            (void)transport::receive_answer(p, dev, answer.data(), &stale);
            wipe(answer.data(), std::min(stale, answer.size()));
            p.unread.forget(dev);
        }
        // Marked until the answer is read: a cancel may unwind us in between.
        p.unread.add(dev);
        tr = transport::send_command(p, dev, header, send.data(), sent_lc);
        wipe(send.data(), sent_lc);
        if (tr == transport::ok) tr = transport::receive_answer(p, dev, answer.data(), &n);
        p.unread.forget(dev);
    }
    if (tr != transport::ok || n < 2) return err::kTransport;

    // The status comes low byte first: 82 69 reads as 0x6982.
    const std::uint16_t sw = static_cast<std::uint16_t>(answer[0] | (answer[1] << 8));
    if (sw != 0) return err::from_status(sw);
    // sink.len is not written here, so the caller's initial value stands; a Reply starts at 0.
    if (n == 2) return err::kOk;

    std::uint8_t* data = answer.data() + 2;
    std::size_t len = n - 2;
    err::Code rc = secure ? sm::unwrap(*sched, data, len, &len) : err::kOk;
    if (rc == err::kOk) rc = deliver(sink, data, len);
    // Wipes n bytes, not len: unwrap() may have lowered len after decrypting in place.
    wipe(answer.data(), n);
    return rc;
}

}  // namespace

err::Code exchange(Process& p, DevHandle dev, const Command& cmd, AnswerSink sink) {
    return run(p, dev, cmd, sink, false);
}

err::Code secure_exchange(Process& p, DevHandle dev, const Command& cmd, AnswerSink sink) {
    if (!cmd.secure()) return run(p, dev, cmd, sink, false);
    if (cmd.lc() < sm::kSecretEnd) return err::kInvalidParam;
    return run(p, dev, cmd, sink, true);
}

err::Code secure_exchange_under(Process& p, DevHandle dev, const Command& cmd, const Key16& key) {
    if (!cmd.secure() || cmd.lc() < sm::kSecretEnd) return err::kInvalidParam;
    return run(p, dev, cmd, {}, true, &key);
}

err::Code get_challenge(Process& p, DevHandle dev, std::uint8_t block[16]) {
    const Command cmd(kClaPlain, ins::kGetChallenge, 0, 0, 8);
    Reply r;
    const err::Code rc = exchange(p, dev, cmd, r);
    // Bytes past r.len keep the caller's values, which is why run() zeroes its iv first.
    if (rc == err::kOk) std::memcpy(block, r.data.data(), std::min<std::size_t>(r.len, 8));
    return rc;
}

}  // namespace zeph
