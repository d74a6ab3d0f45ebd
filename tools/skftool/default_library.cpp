// Compiled into each skftool executable with its own SKFTOOL_DEFAULT_LIBRARY.
#include "skf_api.h"

namespace skftool {

std::string default_library() { return SKFTOOL_DEFAULT_LIBRARY; }

}  // namespace skftool
