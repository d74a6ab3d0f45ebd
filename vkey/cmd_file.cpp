// Files: a fixed size set at creation, read and write rights checked against
// the application's login state, data moved in chunks of at most 256 bytes.
#include <algorithm>

#include "vkey/cmd_application.h"

namespace vkey {
namespace {

constexpr std::uint8_t kInsCreate = 0x30;
constexpr std::uint8_t kInsDelete = 0x32;
constexpr std::uint8_t kInsEnumerate = 0x34;
constexpr std::uint8_t kInsInfo = 0x36;
constexpr std::uint8_t kInsRead = 0x38;
constexpr std::uint8_t kInsWrite = 0x3A;

constexpr std::size_t kCreateSize = 46;
constexpr std::size_t kNameField = 32;
constexpr std::size_t kMaxName = 48;
constexpr std::uint16_t kInfoAnswer = 12;
constexpr std::uint16_t kNameAnswer = 256;
constexpr std::size_t kMaxChunk = 256;
constexpr std::uint32_t kMaxFileSize = 0x10000;  // the commands' offsets are 16 bits

constexpr std::uint32_t kRightsNever = 0x00, kRightsAdmin = 0x01, kRightsUser = 0x10, kRightsAnyone = 0xFF;

bool valid_rights(std::uint32_t r) {
    return r == kRightsNever || r == kRightsAdmin || r == kRightsUser || r == (kRightsAdmin | kRightsUser) ||
           r == kRightsAnyone;
}

bool allowed(const Application& app, std::uint32_t rights) {
    if (rights == kRightsAnyone) return true;
    return ((rights & kRightsAdmin) != 0 && app.ram.logged_in[admin_pin]) ||
           ((rights & kRightsUser) != 0 && app.ram.logged_in[user_pin]);
}

// id (2), name: the data of delete and information.
File* named_file(Application& app, const Command& cmd) {
    return app.find_file(std::string(cmd.data.begin() + 2, cmd.data.end()));
}

// id (2), offset (2), name length (2), name, then (write) the chunk.
struct Transfer {
    std::uint16_t offset = 0;
    std::string name;
    Bytes chunk;
};
std::optional<Transfer> parse_transfer(const Command& cmd) {
    Reader r(cmd.data);
    r.u16();
    Transfer t;
    t.offset = r.u16();
    const std::uint16_t n = r.u16();
    t.name = r.text(n);
    t.chunk = r.rest();
    if (!r.ok() || n == 0) return std::nullopt;
    return t;
}

Response create(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    if (cmd.lc != kCreateSize) return Sw::data_length;
    Application* app = app_of(key, cmd);
    if (app == nullptr) return Sw::app_not_found;
    Reader r(cmd.data);
    r.u16();
    const Bytes field = r.bytes(kNameField);
    const std::uint32_t size = r.u32(), read_rights = r.u32(), write_rights = r.u32();
    std::string name;
    if (!padded_text(field.data(), field.size(), &name) || name.empty()) return Sw::name_length;
    if (size > kMaxFileSize || !valid_rights(read_rights) || !valid_rights(write_rights)) return Sw::bad_param;
    if (!allowed(*app, app->create_file_rights)) return Sw::not_logged_in;
    if (app->find_file(name) != nullptr) return Sw::file_exists;
    if (size > free_space(key.state(), key.config())) return Sw::no_room;
    File f;
    f.name = name;
    f.read_rights = read_rights;
    f.write_rights = write_rights;
    f.content.assign(size, 0);
    app->files.push_back(std::move(f));
    key.changed();
    return Sw::ok;
}

Response remove(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    if (cmd.lc < 3 || cmd.lc > 2 + kMaxName) return Sw::data_length;
    Application* app = app_of(key, cmd);
    if (app == nullptr) return Sw::app_not_found;
    File* f = named_file(*app, cmd);
    if (f == nullptr) return Sw::file_not_found;
    // Whoever may change the file may remove it.
    if (!allowed(*app, f->write_rights)) return Sw::not_logged_in;
    app->files.erase(app->files.begin() + (f - app->files.data()));
    key.changed();
    return Sw::ok;
}

Response enumerate(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || (cmd.p2 != 0x00 && cmd.p2 != 0x02) || cmd.le != kNameAnswer) return Sw::bad_param;
    if (cmd.lc != 2) return Sw::data_length;
    Application* app = app_of(key, cmd);
    if (app == nullptr) return Sw::app_not_found;
    auto& cursor = app->ram.file_cursor;
    if (cmd.p2 == 0x00) cursor = 0;
    if (!cursor) return Sw::bad_param;  // "next" without a first
    if (*cursor >= app->files.size()) return Sw::end_of_list;
    const std::string& name = app->files[(*cursor)++].name;
    return Response::ok(Bytes(name.begin(), name.end()));
}

Response info(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0 || cmd.le != kInfoAnswer) return Sw::bad_param;
    if (cmd.lc < 3 || cmd.lc > 2 + kMaxName) return Sw::data_length;
    Application* app = app_of(key, cmd);
    if (app == nullptr) return Sw::app_not_found;
    const File* f = named_file(*app, cmd);
    if (f == nullptr) return Sw::file_not_found;
    Bytes answer;
    put_u32(answer, static_cast<std::uint32_t>(f->content.size()));
    put_u32(answer, f->read_rights);
    put_u32(answer, f->write_rights);
    return Response::ok(answer);
}

Response read(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    if (cmd.le == 0 || cmd.le > kMaxChunk) return Sw::bad_param;
    Application* app = app_of(key, cmd);
    if (app == nullptr) return Sw::app_not_found;
    std::optional<Transfer> t = parse_transfer(cmd);
    if (!t || !t->chunk.empty()) return Sw::data_length;
    const File* f = app->find_file(t->name);
    if (f == nullptr) return Sw::file_not_found;
    if (!allowed(*app, f->read_rights)) return Sw::not_logged_in;
    if (std::size_t{t->offset} + cmd.le > f->content.size()) return Sw::read_file;
    const auto from = f->content.begin() + t->offset;
    return Response::ok(Bytes(from, from + cmd.le));
}

Response write(Key& key, const Command& cmd) {
    if (cmd.p1 != 0 || cmd.p2 != 0) return Sw::bad_param;
    Application* app = app_of(key, cmd);
    if (app == nullptr) return Sw::app_not_found;
    std::optional<Transfer> t = parse_transfer(cmd);
    if (!t || t->chunk.empty() || t->chunk.size() > kMaxChunk) return Sw::data_length;
    File* f = app->find_file(t->name);
    if (f == nullptr) return Sw::file_not_found;
    if (!allowed(*app, f->write_rights)) return Sw::not_logged_in;
    if (std::size_t{t->offset} + t->chunk.size() > f->content.size()) return Sw::write_file;
    std::copy(t->chunk.begin(), t->chunk.end(), f->content.begin() + t->offset);
    key.changed();
    return Sw::ok;
}

}  // namespace

void register_file(Dispatch& d) {
    d.add({.ins = kInsCreate, .fn = create, .name = "create file"});
    d.add({.ins = kInsDelete, .fn = remove, .name = "delete file"});
    d.add({.ins = kInsEnumerate, .fn = enumerate, .name = "enumerate files"});
    d.add({.ins = kInsInfo, .fn = info, .name = "file information"});
    d.add({.ins = kInsRead, .fn = read, .name = "read file"});
    d.add({.ins = kInsWrite, .fn = write, .name = "write file"});
}

}  // namespace vkey
