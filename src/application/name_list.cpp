#include "application/name_list.h"

#include <cstring>

#include "channel/caller_memory.h"
#include "channel/exchange.h"

namespace zeph {

err::Code gather_names(Process& p, DevHandle dev, std::uint8_t ins, const std::uint8_t* data, std::size_t len,
                       std::string* list, bool empty_name_ends) {
    std::uint8_t p2 = 0x00;
    for (;;) {
        Command cmd(kClaPlain, ins, 0, p2, 256);
        cmd.bytes(data, len);
        Reply r;  // an answer without data leaves r.len at 0: an empty name
        const err::Code rc = exchange(p, dev, cmd, r);
        if (rc == err::kEndOfList) return err::kOk;
        if (rc != err::kOk) return rc;
        // An empty name would read as the end of the list in the output.
        if (r.len == 0 && empty_name_ends) return err::kOk;
        // The name, its zero and the list's final zero.
        if (list->size() + r.len + 2 > kNameListCap) return err::kMemory;
        list->append(reinterpret_cast<const char*>(r.data.data()), r.len);
        list->push_back('\0');
        p2 = 0x02;
    }
}

err::Code deliver_list(const std::string& list, char* out, ULONG* size) {
    if (size == nullptr) return err::kOk;
    const auto need = static_cast<std::uint32_t>(list.size());
    if (out == nullptr) {
        *size = need;
        return err::kOk;
    }
    CallerOut dest(out, *size);
    *size = need;
    return dest.put(list.data(), list.size());
}

}  // namespace zeph
