// The debugger's output channel.
#include <windows.h>

#include "platform/windows/win_platform.h"

namespace zeph::win {
namespace {

class DebuggerOut final : public DebugOut {
public:
    void write(const char* text) override {
        if (text != nullptr) OutputDebugStringA(text);
    }
};

}  // namespace

std::unique_ptr<DebugOut> make_debug_out() { return std::make_unique<DebuggerOut>(); }

}  // namespace zeph::win
