#include "win_test_util.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace zeph::wintest {

std::string program_dir() {
    char buf[MAX_PATH * 2];
    const DWORD n = GetModuleFileNameA(nullptr, buf, sizeof(buf));
    std::string path(buf, n < sizeof(buf) ? n : 0);
    const std::size_t slash = path.find_last_of("\\/");
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string wine_path(const std::string& unix_path) {
    std::string out = "Z:";
    for (char c : unix_path) out += c == '/' ? '\\' : c;
    return out;
}

std::string unique_name(const char* tag) {
    static std::atomic<unsigned> counter{0};
    return std::string("zephskf-test-") + tag + "-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(counter.fetch_add(1));
}

Child::Child(const std::string& exe, const std::vector<std::string>& args) {
    std::string cmd = "\"" + program_dir() + exe + "\"";
    for (const std::string& a : args) cmd += " \"" + a + "\"";
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    STARTUPINFOA si{};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        std::fprintf(stderr, "cannot start %s: error %lu\n", cmd.c_str(), GetLastError());
        return;
    }
    CloseHandle(pi.hThread);
    process_ = pi.hProcess;
    pid_ = pi.dwProcessId;
}

Child::~Child() {
    if (process_ == nullptr) return;
    // A test that failed half-way leaves no child behind.
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_, 99);
        WaitForSingleObject(process_, 10000);
    }
    CloseHandle(process_);
}

bool Child::running_after(DWORD ms) { return process_ != nullptr && WaitForSingleObject(process_, ms) == WAIT_TIMEOUT; }

DWORD Child::wait(DWORD ms) {
    if (process_ == nullptr || WaitForSingleObject(process_, ms) != WAIT_OBJECT_0) return ~0u;
    DWORD code = ~0u;
    GetExitCodeProcess(process_, &code);
    return code;
}

void Child::kill() {
    if (process_ == nullptr) return;
    TerminateProcess(process_, 9);
    WaitForSingleObject(process_, 10000);
}

int clean_exits(const std::vector<std::string>& probe_args, int runs, DWORD timeout_ms) {
    int clean = 0;
    bool hang_let_pass = false;
    for (int i = 0; i < runs; ++i) {
        Child c("zeph_win_probe.exe", probe_args);
        const DWORD code = c.wait(timeout_ms);
        if (code == 0) {
            ++clean;
            continue;
        }
        // Wine's own exit path hangs about once in a thousand exits of a
        // process whose worker is in a call. One hung run is killed and run
        // again, said on stderr; a second one, or any crash, ends the count,
        // so a hang of ours, which comes every time, still fails.
        if (code == ~0u && !hang_let_pass) {
            hang_let_pass = true;
            std::fprintf(stderr, "run %d of the probe did not end within %lu ms: killed, run again once\n", i + 1,
                         static_cast<unsigned long>(timeout_ms));
            --i;
            continue;
        }
        break;
    }
    return clean;
}

Event::Event(std::string name) : name_(std::move(name)), h_(CreateEventA(nullptr, TRUE, FALSE, name_.c_str())) {}

Event::~Event() {
    if (h_ != nullptr) CloseHandle(h_);
}

void Event::set() { SetEvent(h_); }

bool Event::wait(DWORD ms) { return h_ != nullptr && WaitForSingleObject(h_, ms) == WAIT_OBJECT_0; }

void* find_section(HMODULE module, const char* name, std::size_t* size) {
    auto* base = reinterpret_cast<unsigned char*>(module);
    if (base == nullptr) return nullptr;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return nullptr;
    const IMAGE_SECTION_HEADER* s = IMAGE_FIRST_SECTION(nt);
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++s) {
        char n[IMAGE_SIZEOF_SHORT_NAME + 1] = {};
        std::memcpy(n, s->Name, IMAGE_SIZEOF_SHORT_NAME);
        if (std::strcmp(n, name) != 0) continue;
        if (size != nullptr) *size = s->Misc.VirtualSize;
        return base + s->VirtualAddress;
    }
    return nullptr;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace zeph::wintest
