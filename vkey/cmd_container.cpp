// Containers and their certificates. A container's name is unique within its
// application; it holds one signature pair, one encryption pair and a
// certificate for each.
#include <algorithm>

#include "vkey/cmd_application.h"
#include "vkey/dispatch.h"
#include "vkey/key.h"

namespace vkey {
namespace {

constexpr std::uint8_t kInsCertWriteStart = 0x3C;
constexpr std::uint8_t kInsCertLength = 0x3E;
constexpr std::uint8_t kInsCreate = 0x40;
constexpr std::uint8_t kInsOpen = 0x42;
constexpr std::uint8_t kInsEnumerate = 0x46;
constexpr std::uint8_t kInsDelete = 0x48;
constexpr std::uint8_t kInsCertWriteChunk = 0x4C;
constexpr std::uint8_t kInsCertReadChunk = 0x4E;
constexpr std::uint8_t kInsType = 0xE6;

constexpr std::size_t kMaxName = 256;
constexpr std::uint32_t kContainerSpace = 512;  // what used_space() counts per container
constexpr std::size_t kTypeAnswer = 7;

Bytes u16_answer(std::uint16_t v) {
    Bytes b;
    put_u16(b, v);
    return b;
}

// The name after the application identifier: 1 to 256 characters, no zero.
bool name_of(const Command& cmd, std::string* name) {
    if (cmd.data.size() < 3 || cmd.data.size() - 2 > kMaxName) return false;
    name->assign(cmd.data.begin() + 2, cmd.data.end());
    return name->find('\0') == std::string::npos;
}

// Making and deleting containers, and writing certificates, are the user's
// right: a delete destroys the pairs and certificates inside.
bool user_logged_in(const Application& app) { return app.ram.logged_in[user_pin]; }

Response create(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    if (cmd.lc < 2) return Sw::data_length;
    Application* app = app_of(key, cmd);
    if (app == nullptr) return Sw::app_not_found;
    if (!user_logged_in(*app)) return Sw::not_logged_in;
    std::string name;
    if (!name_of(cmd, &name)) return Sw::name_length;
    if (app->find_container(name) != nullptr) return Sw::file_exists;
    State& s = key.state();
    if (free_space(s, key.config()) < kContainerSpace) return Sw::no_room;
    const std::uint16_t id = s.new_container_id();
    if (id == 0) return Sw::no_room;
    if (cmd.le < 2) return Sw::buffer_too_small;
    Container c;
    c.name = name;
    c.id = id;
    app->containers.push_back(std::move(c));
    key.changed();
    return Response::ok(u16_answer(id));
}

Response open(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    if (cmd.lc < 2) return Sw::data_length;
    Application* app = app_of(key, cmd);
    if (app == nullptr) return Sw::app_not_found;
    std::string name;
    if (!name_of(cmd, &name)) return Sw::name_length;
    Container* c = app->find_container(name);
    if (c == nullptr) return Sw::file_not_found;
    if (cmd.le < 2) return Sw::buffer_too_small;
    return Response::ok(u16_answer(c->id));
}

Response remove(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    if (cmd.lc < 2) return Sw::data_length;
    Application* app = app_of(key, cmd);
    if (app == nullptr) return Sw::app_not_found;
    if (!user_logged_in(*app)) return Sw::not_logged_in;
    std::string name;
    if (!name_of(cmd, &name)) return Sw::name_length;
    auto it = std::find_if(app->containers.begin(), app->containers.end(),
                           [&](const Container& c) { return c.name == name; });
    if (it == app->containers.end()) return Sw::file_not_found;
    auto& ram = key.state().ram;
    // Work in progress on it goes with it.
    if (ram.rsa_import.active && ram.rsa_import.container_id == it->id) ram.rsa_import = RsaImport{};
    if (ram.cert_write.active && ram.cert_write.container_id == it->id) ram.cert_write = CertWrite{};
    const std::size_t pos = static_cast<std::size_t>(it - app->containers.begin());
    if (app->ram.container_cursor > pos) --app->ram.container_cursor;
    app->containers.erase(it);
    key.changed();
    return Sw::ok;
}

// P2 0x00 starts the listing, 0x02 goes on; 0x31 once every name was given.
Response enumerate(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || (cmd.p2 != 0x00 && cmd.p2 != 0x02)) return Sw::bad_param;
    if (cmd.lc != 2) return Sw::data_length;
    Application* app = app_of(key, cmd);
    if (app == nullptr) return Sw::app_not_found;
    std::size_t& cursor = app->ram.container_cursor;
    if (cmd.p2 == 0x00) cursor = 0;
    if (cursor >= app->containers.size()) return Sw::end_of_list;
    const std::string& name = app->containers[cursor].name;
    if (cmd.le < name.size()) return Sw::buffer_too_small;
    ++cursor;
    return Response::ok(Bytes(name.begin(), name.end()));
}

Response type(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    if (cmd.lc != 4) return Sw::data_length;
    Target t = target_of(key, cmd);
    if (t.refusal != Sw::ok) return t.refusal;
    if (cmd.le < kTypeAnswer) return Sw::buffer_too_small;
    Bytes answer(kTypeAnswer, 0);
    answer[0] = t.container->type;
    return Response::ok(answer);
}

// ---- certificates; P1 is the sign flag

bool sign_flag(const Command& cmd) { return cmd.p1 == 1; }
bool bad_flag(const Command& cmd) { return cmd.p1 > 1 || cmd.p2 != 0; }

Response cert_write_start(Key& key, const Command& cmd) {
    if (bad_flag(cmd)) return Sw::bad_param;
    if (cmd.lc != 6) return Sw::data_length;
    Target t = target_of(key, cmd, true);
    if (t.refusal != Sw::ok) return t.refusal;
    const std::uint16_t len = get_u16(cmd.data.data() + 4);
    State& s = key.state();
    std::optional<Bytes>& cert = t.container->cert(sign_flag(cmd));
    const std::size_t old = cert ? cert->size() : 0;
    if (len > old && len - old > free_space(s, key.config())) return Sw::no_room;
    s.ram.cert_write = CertWrite{};
    if (len == 0) {
        // An empty certificate is none.
        cert.reset();
        key.changed();
        return Sw::ok;
    }
    CertWrite& w = s.ram.cert_write;
    w.active = true;
    w.app_id = t.app->id;
    w.container_id = t.container->id;
    w.sign = sign_flag(cmd);
    w.data.resize(len);
    return Sw::ok;
}

Response cert_write_chunk(Key& key, const Command& cmd) {
    if (bad_flag(cmd)) return Sw::bad_param;
    if (cmd.lc <= 6) return Sw::data_length;
    Target t = target_of(key, cmd, true);
    if (t.refusal != Sw::ok) return t.refusal;
    CertWrite& w = key.state().ram.cert_write;
    if (!w.active || w.app_id != t.app->id || w.container_id != t.container->id || w.sign != sign_flag(cmd))
        return Sw::bad_param;
    const std::size_t offset = get_u16(cmd.data.data() + 4);
    const std::size_t n = cmd.data.size() - 6;
    // Chunks come in order, each right after the last.
    if (offset != w.received) return Sw::bad_param;
    if (n > w.data.size() - w.received) return Sw::data_length;
    std::copy(cmd.data.begin() + 6, cmd.data.end(), w.data.begin() + static_cast<std::ptrdiff_t>(offset));
    w.received += n;
    if (w.received == w.data.size()) {
        t.container->cert(w.sign) = std::move(w.data);
        w = CertWrite{};
        key.changed();
    }
    return Sw::ok;
}

Response cert_length(Key& key, const Command& cmd) {
    if (bad_flag(cmd)) return Sw::bad_param;
    if (cmd.lc != 4) return Sw::data_length;
    Target t = target_of(key, cmd);
    if (t.refusal != Sw::ok) return t.refusal;
    const std::optional<Bytes>& cert = t.container->cert(sign_flag(cmd));
    if (!cert) return Sw::cert_not_found;
    return Response::ok(u16_answer(static_cast<std::uint16_t>(cert->size())));
}

Response cert_read_chunk(Key& key, const Command& cmd) {
    if (bad_flag(cmd)) return Sw::bad_param;
    if (cmd.lc != 6) return Sw::data_length;
    Target t = target_of(key, cmd);
    if (t.refusal != Sw::ok) return t.refusal;
    const std::optional<Bytes>& cert = t.container->cert(sign_flag(cmd));
    if (!cert) return Sw::cert_not_found;
    const std::size_t offset = get_u16(cmd.data.data() + 4);
    const std::size_t n = cmd.le;
    if (n == 0 || offset > cert->size() || n > cert->size() - offset) return Sw::data_length;
    return Response::ok(Bytes(cert->begin() + static_cast<std::ptrdiff_t>(offset),
                              cert->begin() + static_cast<std::ptrdiff_t>(offset + n)));
}

}  // namespace

void register_container(Dispatch& d) {
    d.add({.ins = kInsCreate, .fn = create, .name = "create container"});
    d.add({.ins = kInsOpen, .fn = open, .name = "open container"});
    d.add({.ins = kInsDelete, .fn = remove, .name = "delete container"});
    d.add({.ins = kInsEnumerate, .fn = enumerate, .name = "enumerate containers"});
    d.add({.ins = kInsType, .fn = type, .name = "container type"});
    d.add({.ins = kInsCertWriteStart, .fn = cert_write_start, .name = "start certificate write"});
    d.add({.ins = kInsCertWriteChunk, .fn = cert_write_chunk, .name = "certificate chunk write"});
    d.add({.ins = kInsCertLength, .fn = cert_length, .name = "certificate length"});
    d.add({.ins = kInsCertReadChunk, .fn = cert_read_chunk, .name = "certificate chunk read"});
}

}  // namespace vkey
