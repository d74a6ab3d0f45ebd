// Process identity and liveness, for telling a dead lock owner from a live one.
#include <windows.h>

#include "platform/windows/win_platform.h"

namespace zeph::win {
namespace {

class WinProcessInfo final : public ProcessInfo {
public:
    std::uint32_t current_pid() override { return GetCurrentProcessId(); }

    bool alive(std::uint32_t pid) override {
        if (pid == 0) return false;  // the idle process; nobody of ours
        HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (h == nullptr) {
            // Access denied: it exists but belongs to someone we may not query.
            return GetLastError() == ERROR_ACCESS_DENIED;
        }
        DWORD code = 0;
        const BOOL ok = GetExitCodeProcess(h, &code);
        CloseHandle(h);
        // A process that has ended keeps its object while handles to it stay
        // open; its exit code tells it apart. One that exited with 259 itself
        // reads as alive, the conservative answer.
        return !ok || code == STILL_ACTIVE;
    }

    // The creation time: Windows hands PIDs out again soon, so a PID alone
    // may name a process started after the one that wrote it.
    std::uint64_t start_time(std::uint32_t pid) override {
        if (pid == 0) return 0;
        HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
        if (h == nullptr) return 0;
        FILETIME created{}, exited{}, kernel{}, user{};
        const BOOL ok = GetProcessTimes(h, &created, &exited, &kernel, &user);
        CloseHandle(h);
        if (!ok) return 0;
        return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
    }
};

}  // namespace

std::unique_ptr<ProcessInfo> make_process_info() { return std::make_unique<WinProcessInfo>(); }

}  // namespace zeph::win
