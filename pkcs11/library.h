// The SKF library under the module. On Windows it is bound from the module's
// own directory before any SKF call; elsewhere the dynamic linker binds it.
#pragma once

namespace zeph::p11 {

// True once the library is there to call; false leaves the module unusable.
#if defined(_WIN32)
bool bind_library();
#else
inline bool bind_library() { return true; }
#endif

}  // namespace zeph::p11
