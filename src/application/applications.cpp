/*
 * Opens, creates, deletes, lists and closes applications by building one command per request and
 * passing it to the exchange. Opening turns the id in the key's answer into a handle record and
 * enters it in the open-application table, which the file and PIN calls look up. Creating ends by
 * opening the new application, so both give the caller a handle the same way.
 */
#include "application/applications.h"

#include <cstring>
#include <string>

#include "application/app_table.h"
#include "application/name_list.h"
#include "channel/exchange.h"

namespace zeph {
namespace {

constexpr std::size_t kOpenAnswer = 10;
constexpr std::size_t kAppIdAt = 8;

// A zero-terminated text in a fixed field, zero-padded; the caller has
// checked that it fits with its terminator.
void text_field(Command& cmd, const char* s, std::size_t width) {
    // Needs strlen(s) <= width, since the unsigned width - n would wrap otherwise.
    const std::size_t n = std::strlen(s);
    cmd.bytes(s, n).zeros(width - n);
}

// A name's length, counted no further than one command holds: a longer name
// overflows the command, which the exchange refuses.
std::size_t bounded_name(const char* s) {
    std::size_t n = 0;
    while (n <= Command::kMaxData && s[n] != '\0') ++n;
    return n;
}

}  // namespace

err::Code SKF_OpenApplication_NoMutex(Process& p, DevHandle dev, const char* name, void** out) {
    if (dev == nullptr || name == nullptr || out == nullptr) {
        p.debug_null("SKF_OpenApplication_NoMutex");
        return err::kInvalidParam;
    }
    const std::size_t n = bounded_name(name);
    if (n == 0) return err::kInvalidParam;
    Command cmd(kClaPlain, ins::kOpenApplication, 0, 0, kOpenAnswer);
    cmd.bytes(name, n);
    Reply r;
    const err::Code rc = exchange(p, dev, cmd, r);
    if (rc != err::kOk) return rc;
    if (r.len < kOpenAnswer) return err::kTransport;
    ReplyReader in(r);
    // The id is the last two bytes of the 10-byte answer, at offsets 8 and 9.
    in.skip(kAppIdAt);
    const std::uint16_t id = in.u16();
    if (!in.ok()) return err::kTransport;
    HandleRecord* rec = p.handles.create(HandleKind::application);
    rec->object_id = id;
    rec->dev = dev;
    enter_application(p, rec);
    *out = rec;
    return err::kOk;
}

err::Code create_application(Process& p, DevHandle dev, const NewApplication& app, void** out) {
    Command cmd(kClaPlain, ins::kCreateApplication, 0, 0, 0);
    // The record is 96 bytes: 48 + 16 + 4 + 16 + 4 + 4, then 4 from the closing fields.
    text_field(cmd, app.name, 48);
    text_field(cmd, app.admin_pin, 16);
    cmd.u32(app.admin_retries);
    text_field(cmd, app.user_pin, 16);
    cmd.u32(app.user_retries);
    cmd.u32(app.create_file_rights);
    cmd.u8(0x10).u8(0x10).u16(0x0010);
    const err::Code rc = exchange(p, dev, cmd);
    if (rc != err::kOk) return rc;
    // The application exists now even if opening it fails.
    return SKF_OpenApplication_NoMutex(p, dev, app.name, out);
}

err::Code delete_application(Process& p, DevHandle dev, const char* name) {
    const std::size_t n = bounded_name(name);
    if (n == 0) return err::kInvalidParam;
    Command cmd(kClaPlain, ins::kDeleteApplication, 0, 0, 0);
    cmd.bytes(name, n);
    return exchange(p, dev, cmd);
}

err::Code enum_applications(Process& p, DevHandle dev, char* out, ULONG* size) {
    std::string list;
    const err::Code rc = gather_names(p, dev, ins::kEnumApplications, nullptr, 0, &list);
    if (rc != err::kOk) return rc;
    // An empty list is reported as size 0 here, before the final zero is added, whereas enum_files
    // reports 1.
    if (list.empty()) {
        if (size != nullptr) *size = 0;
        return err::kOk;
    }
    // Names "A" and "BC" arrive as A, 0, B, C, 0; this zero makes the list 6 bytes.
    list.push_back('\0');
    return deliver_list(list, out, size);
}

err::Code close_application(Process& p, const void* h) {
    // Looks in the handle table, not the open-application table, so a handle pushed out by later
    // opens can still be closed.
    HandleRecord* rec = p.handles.find(h, HandleKind::application);
    if (rec == nullptr) return err::kInvalidHandle;
    // The slot is cleared before the record goes, so the table never keeps a pointer to a
    // destroyed record.
    forget_application(p, h);
    p.handles.destroy(rec);
    return err::kOk;
}

}  // namespace zeph
