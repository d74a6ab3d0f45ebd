/*
 * Carries out container operations within an open application, addressing the key by the
 * application's object id plus a name. Opening or creating yields a handle record that holds the
 * ids later commands send. Closing only drops that record and sends nothing to the key.
 */
#include "keys/container_ops.h"

#include <cstring>
#include <string>

#include "application/name_list.h"
#include "channel/exchange.h"

namespace zeph {

err::Code open_container(Process& p, const HandleRecord& app, const char* name, bool create, void** out) {
    Command cmd(kClaPlain, create ? ins::kCreateContainer : ins::kOpenContainer, 0, 0, 2);
    // The name goes without its terminator.
    cmd.u16(app.object_id).bytes(name, std::strlen(name));
    Reply r;
    const err::Code rc = exchange(p, app.dev, cmd, r);
    if (rc != err::kOk) return rc;
    std::uint16_t id = 0;
    if (!answer_id(r, &id)) return err::kTransport;
    HandleRecord* rec = p.handles.create(HandleKind::container);
    rec->object_id = id;
    // Commands on the container send this id ahead of the container's own.
    rec->parent_id = app.object_id;
    rec->dev = app.dev;
    *out = rec;
    return err::kOk;
}

err::Code delete_container(Process& p, const HandleRecord& app, const char* name) {
    Command cmd(kClaPlain, ins::kDeleteContainer, 0, 0, 0);
    cmd.u16(app.object_id).bytes(name, std::strlen(name));
    return exchange(p, app.dev, cmd);
}

err::Code enum_containers(Process& p, const HandleRecord& app, char* out, std::uint32_t* size) {
    // The id's low byte comes first: 0x1234 becomes 34 12.
    const std::uint8_t id[2] = {static_cast<std::uint8_t>(app.object_id),
                                static_cast<std::uint8_t>(app.object_id >> 8)};
    std::string list;
    const err::Code gathered = gather_names(p, app.dev, ins::kEnumContainers, id, sizeof id, &list, false);
    if (gathered != err::kOk) return gathered;
    // Ends the list: names A and B take five bytes, two each and this zero.
    list.push_back('\0');
    // ULONG is not uint32_t on Windows: copied in and out.
    ULONG n = size != nullptr ? *size : 0;
    const err::Code rc = deliver_list(list, out, size != nullptr ? &n : nullptr);
    if (size != nullptr) *size = static_cast<std::uint32_t>(n);
    return rc;
}

err::Code close_container(Process& p, const void* h) {
    // The lookup is by kind too, so a live handle of another kind is refused, not freed.
    HandleRecord* rec = p.handles.find(h, HandleKind::container);
    if (rec == nullptr) return err::kInvalidHandle;
    p.handles.destroy(rec);
    return err::kOk;
}

}  // namespace zeph
