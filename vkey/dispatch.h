// The key's commands: one handler per INS, each registered with its spec.
//
// How a family adds a command:
//   1. In the family's file (cmd_<family>.cpp), write the handler
//        Response get_label(Key& key, const Command& cmd);
//      It reads cmd.data (already MAC-checked and decrypted when the command
//      came with secure messaging) with a Reader, checks everything before it
//      changes anything, changes key.state(), calls key.changed() when it
//      changed the persistent part (not RAM), and returns the status and data.
//      A refusal is just `return Sw::key_not_found;`; success with data is
//      `return Response::ok(bytes);`.
//   2. List it in the family's register function:
//        void register_device(Dispatch& d) {
//            d.add({.ins = 0x02, .fn = set_label, .name = "set label"});
//            d.add({.ins = 0x16, .fn = change_pin, .name = "change PIN",
//                   .sm_key = SmKey::verified_pin, .sm_data = SmData::block_at_2,
//                   .sm_required = true});
//        }
//      Say which data bytes are secret with .redact (the history and the
//      trace show them as '*'): redact_bytes(4, 16), redact_all(), or a
//      function of the command for rules that depend on P1, P2 or lengths.
//   3. Declare the register function below and call it from register_all()
//      in dispatch.cpp (one line).
// An INS whose P1 values belong to different families (0xA0: P1 0x00 session
// key import, P1 0x01 unwrap for an enveloped import) may be registered once
// per P1 with .p1; a spec without .p1 takes every P1 not registered on its own.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "vkey/bytes.h"
#include "vkey/status.h"

namespace vkey {

class Key;

// A command as its handler sees it: Lc is the data length (the MAC removed),
// and the data is in clear.
struct Command {
    std::uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
    std::uint16_t lc = 0, le = 0;
    Bytes data;
    bool secure = false;  // came with secure messaging (CLA bit 0x04)
};

struct Response {
    std::uint16_t sw = 0;
    Bytes data;

    Response() = default;
    Response(Sw s) : sw(code(s)) {}  // NOLINT: a bare status is a refusal (or a plain success)
    static Response ok(Bytes d = {}) {
        Response r;
        r.data = std::move(d);
        return r;
    }
    static Response status(std::uint16_t s) {
        Response r;
        r.sw = s;
        return r;
    }
};

using Handler = Response (*)(Key& key, const Command& cmd);

// Which key protects a command that comes with secure messaging: its MAC is
// checked and its data decrypted under this key, and so is its answer
// encrypted.
enum class SmKey : std::uint8_t {
    secure_messaging,  // the key's secure-messaging key
    device_auth,       // the key's device-authentication key
    factory_dev_auth,  // the factory (default) device-authentication key
    verified_pin,      // the hash of the PIN last verified, of type P2, in the application of data bytes 0..1
    admin_pin,         // the administrator PIN's hash of the application of data bytes 0..1
};

// What of the data the library encrypted.
enum class SmData : std::uint8_t {
    whole,       // the whole data when Lc is a multiple of 16 (0 included), else none
    block_at_2,  // data bytes 2..17 (the secure exchange; Lc is at least 18)
};

// Marks the secret data bytes of a command as it arrived (wire data, MAC
// included); secret.size() == wire.data.size().
using Redactor = std::function<void(const Command& wire, std::vector<bool>& secret)>;

Redactor redact_bytes(std::size_t from, std::size_t count);
Redactor redact_all();

struct CommandSpec {
    std::uint8_t ins = 0;
    Handler fn = nullptr;
    const char* name = "";
    std::optional<std::uint8_t> p1{};  // only this P1 (see the file comment)
    SmKey sm_key = SmKey::secure_messaging;
    SmData sm_data = SmData::whole;
    bool sm_required = false;  // refused with Sw::bad_param when it comes without secure messaging
    Redactor redact{};         // block_at_2 commands have data bytes 2..17 redacted anyway
};

class Dispatch {
public:
    // Throws std::logic_error when the INS (and P1) is taken already.
    void add(CommandSpec spec);
    // The spec for a command, or nullptr for an unknown INS.
    const CommandSpec* find(std::uint8_t ins, std::uint8_t p1) const;

private:
    std::array<std::vector<CommandSpec>, 256> by_ins_;
};

// The families. Each adds its commands; register_all() calls every one.
void register_frame(Dispatch& d);  // cmd_frame.cpp: get challenge, device information, release
void register_symmetric(Dispatch& d);  // cmd_symmetric.cpp: session keys, SM4, digest, MAC
void register_application(Dispatch& d);  // cmd_application.cpp: create, open, delete, list applications
void register_pin(Dispatch& d);          // cmd_pin.cpp: verify, change, unblock, PIN information
void register_file(Dispatch& d);         // cmd_file.cpp: create, delete, list, information, read, write
void register_device(Dispatch& d);       // cmd_device.cpp: label, initialisation, device authentication, maker's
void register_sm2(Dispatch& d);          // cmd_sm2.cpp: ECC key pairs, operations, key exchange, ECDH
void register_container(Dispatch& d);    // cmd_container.cpp: containers and certificates
void register_rsa(Dispatch& d);          // cmd_rsa.cpp: RSA pairs and operations; 0x88 and 0xA0 P1 0x01 for every pair type
void register_all(Dispatch& d);

// The table every key uses, built on first use.
const Dispatch& dispatch_table();

}  // namespace vkey
