#include "keys/container_ops.h"

#include <cstring>
#include <string>

#include "application/name_list.h"
#include "channel/exchange.h"

namespace zeph {

err::Code open_container(Process& p, const HandleRecord& app, const char* name, bool create, void** out) {
    Command cmd(kClaPlain, create ? ins::create_container : ins::open_container, 0, 0, 2);
    cmd.u16(app.object_id).bytes(name, std::strlen(name));
    Reply r;
    const err::Code rc = exchange(p, app.dev, cmd, r);
    if (rc != err::ok) return rc;
    if (r.len < 2) return err::transport;
    HandleRecord* rec = p.handles.create(HandleKind::container);
    rec->object_id = r.u16(0);
    rec->parent_id = app.object_id;
    rec->dev = app.dev;
    *out = rec;
    return err::ok;
}

err::Code delete_container(Process& p, const HandleRecord& app, const char* name) {
    Command cmd(kClaPlain, ins::delete_container, 0, 0, 0);
    cmd.u16(app.object_id).bytes(name, std::strlen(name));
    return exchange(p, app.dev, cmd);
}

err::Code enum_containers(Process& p, const HandleRecord& app, char* out, std::uint32_t* size) {
    std::string list;
    std::uint8_t p2 = 0x00;
    for (;;) {
        Command cmd(kClaPlain, ins::enum_containers, 0, p2, 256);
        cmd.u16(app.object_id);
        Reply r;  // an answer without data leaves r.len at 0: an empty name
        const err::Code rc = exchange(p, app.dev, cmd, r);
        if (rc == err::end_of_list) break;
        if (rc != err::ok) return rc;
        list.append(reinterpret_cast<const char*>(r.data.data()), r.len);
        list.push_back('\0');
        p2 = 0x02;
    }
    list.push_back('\0');
    // ULONG is not uint32_t on Windows: copied in and out.
    ULONG n = size != nullptr ? *size : 0;
    const err::Code rc = deliver_list(list, out, size != nullptr ? &n : nullptr);
    if (size != nullptr) *size = static_cast<std::uint32_t>(n);
    return rc;
}

err::Code close_container(Process& p, const void* h) {
    HandleRecord* rec = p.handles.find(h, HandleKind::container);
    if (rec == nullptr) return err::invalid_handle;
    p.handles.destroy(rec);
    return err::ok;
}

}  // namespace zeph
