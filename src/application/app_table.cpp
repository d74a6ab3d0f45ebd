/*
 * Keeps the process's fixed set of open application handles, as record pointers with an age beside
 * each. Opening enters a record, lookups pass only handles still in a slot, and closing empties
 * the slot.
 */
#include "application/app_table.h"

namespace zeph {

HandleRecord* find_open_application(Process& p, const void* h) {
    // Empty slots hold null, so a null handle would otherwise match one.
    if (h == nullptr) return nullptr;
    for (const void* s : p.apps.slot) {
        if (s == h) return p.handles.find(h, HandleKind::application);
    }
    return nullptr;
}

void enter_application(Process& p, const HandleRecord* app) {
    OpenAppTable& t = p.apps;
    for (std::size_t i = 0; i < t.slot.size(); ++i) {
        if (t.slot[i] == nullptr) {
            t.slot[i] = app;
            t.age[i] = 16;
            return;
        }
        if (t.age[i] != 0) --t.age[i];
    }
    std::size_t victim = 0;
    for (std::size_t i = 1; i < t.slot.size(); ++i) {
        // The strict comparison leaves ties to the lowest index.
        if (t.age[i] < t.age[victim]) victim = i;
    }
    t.slot[victim] = app;
    t.age[victim] = 16;
}

void forget_application(Process& p, const void* h) {
    OpenAppTable& t = p.apps;
    for (std::size_t i = 0; i < t.slot.size(); ++i) {
        if (t.slot[i] == h) {
            t.slot[i] = nullptr;
            t.age[i] = 0;
            return;
        }
    }
}

}  // namespace zeph
