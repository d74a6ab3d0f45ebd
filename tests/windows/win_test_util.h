// Helpers for the Windows tests: child processes, named events, the loaded
// image of a DLL, and paths between wine and the Linux host.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace zeph::wintest {

// The directory of the running program, with a trailing backslash.
std::string program_dir();

// A Linux path as wine sees it (drive Z: is the root of the host).
std::string wine_path(const std::string& unix_path);

// A name no other test run uses at the same time: tag, pid, a counter.
std::string unique_name(const char* tag);

class Child {
public:
    // Starts program_dir() + exe with the arguments; check started().
    Child(const std::string& exe, const std::vector<std::string>& args);
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    bool started() const { return process_ != nullptr; }
    DWORD pid() const { return pid_; }
    // True while it runs after waiting ms milliseconds.
    bool running_after(DWORD ms);
    // Its exit code, or ~0u if it has not ended within ms.
    DWORD wait(DWORD ms);
    void kill();

private:
    HANDLE process_ = nullptr;
    DWORD pid_ = 0;
};

// How many of `runs` starts of the probe with these arguments ended by
// themselves with exit code 0, each within timeout_ms; the first that does
// not ends the count (and is killed), so that a hang costs one time-out. One
// run that hangs (wine's exit path, rarely) is run again, once.
int clean_exits(const std::vector<std::string>& probe_args, int runs, DWORD timeout_ms);

// A manual-reset event by name, created here; children open it by name.
class Event {
public:
    explicit Event(std::string name);
    ~Event();
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    const std::string& name() const { return name_; }
    void set();
    bool wait(DWORD ms);

private:
    std::string name_;
    HANDLE h_;
};

// The bytes of a section of a loaded image, found through its headers.
void* find_section(HMODULE module, const char* name, std::size_t* size);

// GetProcAddress cast to the function's type.
template <class Fn>
Fn proc(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// Reads a whole text file (a host file through wine_path(), for instance).
std::string read_file(const std::string& path);

}  // namespace zeph::wintest
