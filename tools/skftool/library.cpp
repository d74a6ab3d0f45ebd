/*
 * Finds the SKF library, loads it at run time and hands out its functions. The first call of skf()
 * runs load(), which binds each listed function into g_api or leaves a message in g_error. So the
 * path has to be set before that first call: setting it later changes what library_path() answers,
 * not what is loaded.
 */
#include <dlfcn.h>

#include <cstdlib>
#include <mutex>

#include "skf_api.h"
#include "tool.h"

namespace skftool {

namespace {

std::string g_path;
std::once_flag g_loaded;
Api g_api;
std::string g_error;

std::string chosen_path() {
    if (!g_path.empty()) return g_path;
    if (const char* env = std::getenv("ZEPHSKF_SKFTOOL_LIB"); env != nullptr && *env != '\0') return env;
    return default_library();
}

void load() {
    const std::string path = chosen_path();
    // RTLD_LOCAL: another maker's library may export helpers that clash with ours.
    void* h = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    // Kept as text rather than thrown: an exception out of load() would leave g_loaded unset and
    // the next skf() would load again. This way each later call throws the same message.
    if (h == nullptr) {
        const char* why = ::dlerror();
        g_error = "cannot load the SKF library " + path + ": " + (why != nullptr ? why : "unknown error") +
                  " (choose one with --lib PATH or ZEPHSKF_SKFTOOL_LIB)";
        return;
    }
    // Never closed: the library's own threads and handlers live until exit.
#define SKFTOOL_BIND(name) g_api.name.bind(::dlsym(h, #name));
    SKFTOOL_FUNCTIONS(SKFTOOL_BIND)
#undef SKFTOOL_BIND
}

}  // namespace

void set_library_path(const std::string& path) { g_path = path; }

std::string library_path() { return chosen_path(); }

const Api& skf() {
    std::call_once(g_loaded, load);
    if (!g_error.empty()) throw ToolError(g_error);
    return g_api;
}

void missing_function(const char* name) {
    throw ToolError("the SKF library " + chosen_path() + " has no function " + name +
                    ", which this command needs");
}

}  // namespace skftool
