// One client connection's side of vkeyd's bus protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/vbus/protocol.h"
#include "vkey/virtual_bus.h"

namespace vkey {

// The takeover counts of the library locks whose commands have run, shared by
// every connection of a daemon. A client's lock counts the times it was
// taken over from a holder that died; the dead holder's last command can
// reach the daemon after its successor's (the kernel hands the lock on
// before it closes the dead process's socket), and must not run then.
class Fences {
public:
    // Runs `command` unless a command of `lock` with a higher count has run;
    // whether it ran. One at a time, so that no command passes another
    // between the check and the run.
    template <class Command>
    bool run_if_current(std::uint64_t lock, std::uint32_t count, Command command) {
        std::lock_guard<std::mutex> g(mu_);
        auto it = latest_.find(lock);
        if (it != latest_.end() && count < it->second) return false;
        // Bounded: a client can make up locks. Forgetting them all only
        // forgets who has lost a lock already.
        if (it == latest_.end() && latest_.size() >= kMaxLocks) latest_.clear();
        latest_[lock] = count;
        command();
        return true;
    }

private:
    static constexpr std::size_t kMaxLocks = 4096;
    std::mutex mu_;
    std::map<std::uint64_t, std::uint32_t> latest_;
};

// One connection's view of the bus: its handle ids and the dispatch of its
// requests. Destroying it closes the handles it still holds.
class Session {
public:
    // Switches the trace: an empty path turns it off. Returns false and a
    // message when the file cannot be opened.
    using TraceSwitch = std::function<bool(const std::string& path, std::string& message)>;
    // The daemon's connections, each with the bus listings it has had
    // answered: a library looks at the bus with one listing per look.
    struct ClientView {
        std::uint32_t id = 0;
        std::uint32_t listings = 0;
    };
    using ClientList = std::function<std::vector<ClientView>()>;

    // `fences` (may be null: every command runs) outlives the session.
    Session(VirtualBus& bus, const std::vector<DeviceSpec>& devices, TraceSwitch trace, ClientList clients = {},
            Fences* fences = nullptr);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Handles one frame body (opcode and payload, the length already checked)
    // and appends the reply frame to `reply`. Returns the reason when the
    // frame is malformed; then nothing is appended and the connection must go.
    std::string handle(const std::uint8_t* body, std::size_t n, std::vector<std::uint8_t>& reply);

    std::size_t open_handles() const { return handles_.size(); }

private:
    // One bus operation: reads its payload from `r` and, when the payload
    // is well formed, writes its answer to `w`; false means malformed.
    using Handler = bool (Session::*)(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w);
    struct Operation {
        proto::Op op;
        Handler fn;
    };
    static const Operation kOperations[];

    bool list(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w);
    bool open(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w);
    bool close(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w);
    bool feature_length(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w);
    bool set_feature(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w);
    bool set_feature_fenced(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w);
    bool get_feature(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w);
    bool plug(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w);
    bool list_positions(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w);
    bool trace(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w);
    bool clients(proto::Op op, proto::PayloadReader& r, proto::FrameWriter& w);

    zeph::DevHandle find(std::uint32_t id) const;

    VirtualBus& bus_;
    const std::vector<DeviceSpec>& devices_;
    TraceSwitch trace_;
    ClientList clients_;
    Fences* fences_;
    std::unordered_map<std::uint32_t, zeph::DevHandle> handles_;
    std::uint32_t next_id_ = 1;
    std::vector<std::uint8_t> report_;
};

}  // namespace vkey
