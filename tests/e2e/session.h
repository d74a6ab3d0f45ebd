// The start most end-to-end tests share: the first key connected, device
// authentication done, application APP created and its user PIN verified.
#pragma once

#include <gtest/gtest.h>

#include "zephskf/skf.h"

namespace zeph::test {

inline void open_logged_in_app(DEVHANDLE* dev, HAPPLICATION* app) {
    char names[256] = {};
    ULONG size = sizeof names;
    ASSERT_EQ(SKF_EnumDev(1, names, &size), 0u);
    ASSERT_EQ(SKF_ConnectDev(names, dev), 0u);
    ASSERT_EQ(ExterAuth(*dev, nullptr), 1);
    ASSERT_EQ(SKF_CreateApplication(*dev, const_cast<LPSTR>("APP"), const_cast<LPSTR>("ADMIN1"), 5,
                                    const_cast<LPSTR>("123456"), 3, 0xFF, app),
              0u);
    ULONG retry = 0;
    ASSERT_EQ(SKF_VerifyPIN(*app, USER_TYPE, const_cast<LPSTR>("123456"), &retry), 0u);
}

}  // namespace zeph::test
