// The wire protocol between vkeyd and its clients (the library's virtual bus,
// `vkeyd ctl`, tests). Standard C++ only: the library includes it too.
//
// A frame is a u32 little-endian length, then that many bytes: a u8 opcode and
// its payload. Integers are little-endian; a string is a u16 length and its
// bytes. Every request is answered by one frame whose opcode is the request's
// with kReplyBit set. A request that breaks the format (length out of range,
// unknown opcode, payload short or with bytes left over) is not answered: the
// daemon drops the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace vkey::proto {

// Requests carry at most one 2049-byte command report; 8 KiB leaves room.
inline constexpr std::uint32_t kMaxRequestFrame = 8 * 1024;
// Replies carry device lists; bounded so a client never allocates on a whim.
inline constexpr std::uint32_t kMaxReplyFrame = 1024 * 1024;
// The largest feature report a client may ask to read.
inline constexpr std::uint32_t kMaxFeatureCap = 4096;
inline constexpr std::uint8_t kReplyBit = 0x80;

enum class Op : std::uint8_t {
    // bus
    list = 0x01,            // -> u32 n, n x {u16 vid, u16 pid, str path}
    open = 0x02,            // str path -> u32 handle (0: cannot open)
    close = 0x03,           // u32 handle -> (empty)
    feature_length = 0x04,  // u32 handle -> i32 length
    set_feature = 0x05,     // u32 handle, report bytes (rest) -> u8 status
    get_feature = 0x06,     // u32 handle, u32 cap, u8 report id -> u8 status, bytes (rest)
    // SET_FEATURE from a holder of a lock that counts its takeovers: u32
    // handle, u64 lock, u32 takeovers, report bytes (rest) -> u8 status.
    // Refused (failed, not run) once a command of the same lock with more
    // takeovers has run: its sender has lost the lock to another.
    set_feature_fenced = 0x07,
    // control
    plug = 0x10,      // u32 position -> u8 ok
    unplug = 0x11,    // u32 position -> u8 ok
    listpos = 0x12,   // -> u32 n, n x {u32 pos, u8 kind, u8 plugged, str serial, str label, u16 vid, u16 pid}
    trace = 0x13,     // str path (empty: off) -> u8 ok, str message
    clients = 0x14,   // -> u32 n, n x {u32 client id, u32 LIST requests answered}
};

inline bool known_op(std::uint8_t op) {
    switch (static_cast<Op>(op)) {
    case Op::list: case Op::open: case Op::close: case Op::feature_length:
    case Op::set_feature: case Op::get_feature: case Op::set_feature_fenced:
    case Op::plug: case Op::unplug: case Op::listpos: case Op::trace: case Op::clients:
        return true;
    }
    return false;
}

inline const char* op_name(std::uint8_t op) {
    switch (static_cast<Op>(op)) {
    case Op::list: return "LIST";
    case Op::open: return "OPEN";
    case Op::close: return "CLOSE";
    case Op::feature_length: return "FEATURE_LENGTH";
    case Op::set_feature: return "SET_FEATURE";
    case Op::get_feature: return "GET_FEATURE";
    case Op::set_feature_fenced: return "SET_FEATURE_FENCED";
    case Op::plug: return "PLUG";
    case Op::unplug: return "UNPLUG";
    case Op::listpos: return "LISTPOS";
    case Op::trace: return "TRACE";
    case Op::clients: return "CLIENTS";
    }
    return "?";
}

// Status byte of SET_FEATURE and GET_FEATURE replies.
enum class Status : std::uint8_t { ok = 0, not_ready = 1, failed = 2 };

enum class DeviceKind : std::uint8_t { key = 0, foreign = 1 };

// Appends a frame to a buffer: begin() writes the length placeholder and the
// opcode, the put_ calls the payload, finish() patches the length.
class FrameWriter {
public:
    explicit FrameWriter(std::vector<std::uint8_t>& out) : out_(out) {}

    void begin(std::uint8_t op) {
        start_ = out_.size();
        // resize and copy rather than insert, here and in put_bytes(): GCC 12
        // at -O3 reports inserts into a vector this small as writes out of
        // bounds (-Warray-bounds, a false positive).
        out_.resize(start_ + 5);
        out_[start_ + 4] = op;
    }
    void begin(Op op) { begin(static_cast<std::uint8_t>(op)); }
    void put_u8(std::uint8_t v) { out_.push_back(v); }
    void put_u16(std::uint16_t v) {
        out_.push_back(static_cast<std::uint8_t>(v));
        out_.push_back(static_cast<std::uint8_t>(v >> 8));
    }
    void put_u32(std::uint32_t v) {
        for (int i = 0; i < 4; ++i) out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
    void put_i32(std::int32_t v) { put_u32(static_cast<std::uint32_t>(v)); }
    void put_u64(std::uint64_t v) {
        put_u32(static_cast<std::uint32_t>(v));
        put_u32(static_cast<std::uint32_t>(v >> 32));
    }
    void put_bytes(const std::uint8_t* p, std::size_t n) {
        if (n == 0) return;
        const std::size_t at = out_.size();
        out_.resize(at + n);
        std::memcpy(out_.data() + at, p, n);
    }
    // Strings longer than a u16 are cut; no caller sends one.
    void put_str(std::string_view s) {
        const std::size_t n = s.size() > 0xFFFF ? 0xFFFF : s.size();
        put_u16(static_cast<std::uint16_t>(n));
        put_bytes(reinterpret_cast<const std::uint8_t*>(s.data()), n);
    }
    // Length of the frame so far, length field excluded.
    std::size_t body_size() const { return out_.size() - start_ - 4; }
    void finish() {
        const auto n = static_cast<std::uint32_t>(body_size());
        for (int i = 0; i < 4; ++i) out_[start_ + i] = static_cast<std::uint8_t>(n >> (8 * i));
    }

private:
    std::vector<std::uint8_t>& out_;
    std::size_t start_ = 0;
};

// Bounds-checked cursor over a payload. A read past the end sets the error
// flag and yields zeros; callers check ok() (and done()) once at the end.
class PayloadReader {
public:
    PayloadReader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}

    std::uint8_t u8() {
        if (!need(1)) return 0;
        return p_[pos_++];
    }
    std::uint16_t u16() {
        if (!need(2)) return 0;
        const auto v = static_cast<std::uint16_t>(p_[pos_] | (p_[pos_ + 1] << 8));
        pos_ += 2;
        return v;
    }
    std::uint32_t u32() {
        if (!need(4)) return 0;
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p_[pos_ + i]) << (8 * i);
        pos_ += 4;
        return v;
    }
    std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
    std::uint64_t u64() {
        const std::uint64_t lo = u32();
        return lo | (static_cast<std::uint64_t>(u32()) << 32);
    }
    std::string str() {
        const std::uint16_t n = u16();
        if (!need(n)) return {};
        std::string s(reinterpret_cast<const char*>(p_ + pos_), n);
        pos_ += n;
        return s;
    }
    // The bytes left, consumed.
    const std::uint8_t* rest(std::size_t* n) {
        *n = ok_ ? n_ - pos_ : 0;
        const std::uint8_t* r = p_ + pos_;
        pos_ = n_;
        return r;
    }
    bool ok() const { return ok_; }
    // All bytes consumed and none missing.
    bool done() const { return ok_ && pos_ == n_; }

private:
    bool need(std::size_t k) {
        if (!ok_ || n_ - pos_ < k) {
            ok_ = false;
            return false;
        }
        return true;
    }
    const std::uint8_t* p_;
    std::size_t n_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

inline std::uint32_t read_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// A frame length (opcode and payload) is at least 1 and at most max.
inline bool frame_length_ok(std::uint32_t n, std::uint32_t max) { return n >= 1 && n <= max; }

// "a.b.c.d", each part 1 to 3 decimal digits and at most 255, into host order.
// Both ends of the TCP bus read their address with it, so they agree on what
// names loopback.
inline bool parse_dotted_quad(std::string_view host, std::uint32_t& out) {
    std::uint32_t a = 0;
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        std::size_t end = host.find('.', start);
        if ((end == std::string_view::npos) != (i == 3)) return false;
        if (end == std::string_view::npos) end = host.size();
        const std::string_view part = host.substr(start, end - start);
        if (part.empty() || part.size() > 3) return false;
        std::uint32_t octet = 0;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
            octet = octet * 10 + static_cast<std::uint32_t>(c - '0');
        }
        if (octet > 255) return false;
        a = (a << 8) | octet;
        start = end + 1;
    }
    out = a;
    return true;
}

}  // namespace vkey::proto
