// Applications: created and deleted only after a device authentication,
// names unique, each with an administrator and a user PIN.
#include "vkey/cmd_application.h"

#include <algorithm>

#include "vkey/crypto.h"

namespace vkey {
namespace {

constexpr std::uint8_t kInsCreate = 0x20;
constexpr std::uint8_t kInsEnumerate = 0x22;
constexpr std::uint8_t kInsDelete = 0x24;
constexpr std::uint8_t kInsOpen = 0x26;

constexpr std::size_t kCreateSize = 96;
constexpr std::size_t kNameField = 48;
constexpr std::size_t kAdminPinAt = 48, kAdminRetriesAt = 64;
constexpr std::size_t kUserPinAt = 68, kUserRetriesAt = 84;
constexpr std::size_t kRightsAt = 88, kTailAt = 92;
constexpr std::size_t kPinField = 16;
constexpr std::uint16_t kOpenAnswer = 10;
constexpr std::uint16_t kNameAnswer = 256;
constexpr std::uint32_t kAppSpace = 256;  // what used_space() counts per application

Pin new_pin(const std::uint8_t* field, std::uint32_t retries) {
    Block16 padded;
    std::copy(field, field + kPinField, padded.begin());
    Pin p;
    p.hash = crypto::pin_hash(padded);
    crypto::cleanse(padded.data(), padded.size());
    p.max_retries = p.remaining = static_cast<std::uint8_t>(retries);
    p.is_default = true;
    return p;
}

Response create(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    if (cmd.lc != kCreateSize) return Sw::data_length;
    State& s = key.state();
    if (!s.ram.dev_authenticated) return Sw::not_logged_in;
    const std::uint8_t* d = cmd.data.data();
    std::string name;
    if (!padded_text(d, kNameField, &name) || d[kNameField - 1] != 0) return Sw::name_length;
    if (name.empty()) return Sw::app_name_invalid;
    if (!padded_text(d + kAdminPinAt, kPinField) || d[kAdminPinAt + kPinField - 1] != 0 ||
        !padded_text(d + kUserPinAt, kPinField) || d[kUserPinAt + kPinField - 1] != 0)
        return Sw::pin_length;
    const std::uint32_t admin_retries = get_u32(d + kAdminRetriesAt);
    const std::uint32_t user_retries = get_u32(d + kUserRetriesAt);
    // The tries left travel in four bits of a refusal.
    if (admin_retries < 1 || admin_retries > 15 || user_retries < 1 || user_retries > 15) return Sw::bad_param;
    const std::uint8_t tail[4] = {0x10, 0x10, 0x10, 0x00};
    if (!std::equal(tail, tail + 4, d + kTailAt)) return Sw::bad_param;
    if (s.find_app(name) != nullptr) return Sw::app_exists;
    if (free_space(s, key.config()) < kAppSpace) return Sw::no_room;
    const std::uint16_t id = s.new_app_id();
    if (id == 0) return Sw::no_room;

    Application app;
    app.name = name;
    app.id = id;
    app.pins[admin_pin] = new_pin(d + kAdminPinAt, admin_retries);
    app.pins[user_pin] = new_pin(d + kUserPinAt, user_retries);
    app.create_file_rights = get_u32(d + kRightsAt);
    s.apps.push_back(std::move(app));
    key.changed();
    return Sw::ok;
}

Response open(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0 || cmd.le != kOpenAnswer) return Sw::bad_param;
    if (cmd.lc == 0) return Sw::data_length;
    const Application* app = key.state().find_app(std::string(cmd.data.begin(), cmd.data.end()));
    if (app == nullptr) return Sw::app_not_found;
    Bytes answer(8, 0);
    put_u16(answer, app->id);
    return Response::ok(answer);
}

Response remove(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    if (cmd.lc == 0) return Sw::data_length;
    State& s = key.state();
    if (!s.ram.dev_authenticated) return Sw::not_logged_in;
    const Application* app = s.find_app(std::string(cmd.data.begin(), cmd.data.end()));
    if (app == nullptr) return Sw::app_not_found;
    const std::uint16_t id = app->id;
    s.apps.erase(std::find_if(s.apps.begin(), s.apps.end(), [&](const Application& a) { return a.id == id; }));
    s.ram.session_keys.erase(std::remove_if(s.ram.session_keys.begin(), s.ram.session_keys.end(),
                                            [&](const SessionKey& k) { return k.app_id == id; }),
                             s.ram.session_keys.end());
    key.changed();
    return Sw::ok;
}

Response enumerate(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || (cmd.p2 != 0x00 && cmd.p2 != 0x02) || cmd.le != kNameAnswer) return Sw::bad_param;
    if (cmd.lc != 0) return Sw::data_length;
    State& s = key.state();
    auto& cursor = s.ram.app_cursor;
    if (cmd.p2 == 0x00) cursor = 0;
    if (!cursor) return Sw::bad_param;  // "next" without a first
    if (*cursor >= s.apps.size()) return Sw::end_of_list;
    const std::string& name = s.apps[(*cursor)++].name;
    return Response::ok(Bytes(name.begin(), name.end()));
}

}  // namespace

bool padded_text(const std::uint8_t* p, std::size_t n, std::string* out) {
    std::size_t len = 0;
    while (len < n && p[len] != 0) ++len;
    for (std::size_t i = len; i < n; ++i)
        if (p[i] != 0) return false;
    if (out != nullptr) out->assign(reinterpret_cast<const char*>(p), len);
    return true;
}

Application* app_of(Key& key, const Command& cmd) {
    if (cmd.data.size() < 2) return nullptr;
    return key.state().find_app(get_u16(cmd.data.data()));
}

Target target_of(Key& key, const Command& cmd, bool needs_pin) {
    Target t;
    if (cmd.data.size() < 4) {
        t.refusal = Sw::data_length;
        return t;
    }
    t.app = app_of(key, cmd);
    if (t.app == nullptr) t.refusal = Sw::app_not_found;
    else if ((t.container = t.app->find_container(get_u16(cmd.data.data() + 2))) == nullptr)
        t.refusal = Sw::file_not_found;
    else if (needs_pin && !t.app->ram.logged_in[user_pin])
        t.refusal = Sw::not_logged_in;
    return t;
}

void register_application(Dispatch& d) {
    d.add({.ins = kInsCreate,
           .fn = create,
           .name = "create application",
           .redact = [](const Command&, std::vector<bool>& secret) {
               for (std::size_t i = 0; i < kPinField; ++i) {
                   if (kAdminPinAt + i < secret.size()) secret[kAdminPinAt + i] = true;
                   if (kUserPinAt + i < secret.size()) secret[kUserPinAt + i] = true;
               }
           }});
    d.add({.ins = kInsEnumerate, .fn = enumerate, .name = "enumerate applications"});
    d.add({.ins = kInsDelete, .fn = remove, .name = "delete application"});
    d.add({.ins = kInsOpen, .fn = open, .name = "open application"});
}

}  // namespace vkey
