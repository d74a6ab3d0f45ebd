# Cross-compiling the Windows x64 DLL with Debian's mingw-w64 (the posix
# thread variant, which std::thread and std::mutex need).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(ZEPH_MINGW_TRIPLE x86_64-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${ZEPH_MINGW_TRIPLE}-gcc-posix ${ZEPH_MINGW_TRIPLE}-gcc REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${ZEPH_MINGW_TRIPLE}-g++-posix ${ZEPH_MINGW_TRIPLE}-g++ REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${ZEPH_MINGW_TRIPLE}-windres REQUIRED)
find_program(CMAKE_OBJDUMP NAMES ${ZEPH_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${ZEPH_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under wine; /usr/lib/wine/wine64 is where Debian's wine64 puts the loader.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(ZEPH_WINE NAMES wine64 wine PATHS /usr/lib/wine NO_DEFAULT_PATH)
  if(NOT ZEPH_WINE)
    find_program(ZEPH_WINE NAMES wine64 wine)
  endif()
  if(ZEPH_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEPH_WINE})
  endif()
endif()

# Static runtime: the DLLs and the test programs need nothing beyond the
# system DLLs (no libstdc++-6.dll, libgcc_s_seh-1.dll or libwinpthread-1.dll).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# -O2 for Release as for RelWithDebInfo: GCC 12's -O3 reports false array
# bounds errors inside std::vector::insert, which -Werror turns fatal.
set(CMAKE_C_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of Release builds")
set(CMAKE_CXX_FLAGS_RELEASE "-O2 -DNDEBUG" CACHE STRING "Flags of Release builds")
