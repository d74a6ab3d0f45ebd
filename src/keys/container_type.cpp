/*
 * Asks the key for a container's type, which is the first byte of the answer.
 */
#include "channel/exchange.h"
#include "keys/container.h"

namespace zeph {

err::Code container_type(Process& p, const HandleRecord& container, std::uint32_t* type) {
    if (type == nullptr) {
        p.debug_null("SKF_GetContainerType_NoMutex");
        return err::kInvalidParam;
    }
    Command cmd(kClaPlain, ins::kContainerType, 0, 0, 7);
    cmd.u16(container.parent_id).u16(container.object_id);
    std::uint8_t answer[7] = {};
    std::size_t len = 0;
    const err::Code rc = exchange(p, container.dev, cmd, AnswerSink{answer, sizeof answer, &len});
    *type = rc == err::kOk && len >= 1 ? answer[0] : 0;
    // A failure overwrites the remembered type with 0; a null type pointer returns earlier and
    // leaves it unchanged.
    p.last_container_type = *type;
    return rc;
}

}  // namespace zeph
