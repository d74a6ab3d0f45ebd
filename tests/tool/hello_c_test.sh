#!/usr/bin/env bash
# examples/hello_skf.c, compiled as C99 against the installed header with
# pkg-config, run against vkeyd through libzephskf-virtual.so: preloaded in
# front of the installed libzephskf.so, and linked directly.
source "$(dirname "$0")/lib.sh"
: "${ZEPHSKF_SOURCE_DIR:?}" "${ZEPHSKF_BINARY_DIR:?}"
cc="${CC:-cc}"
san=(${ZEPH_SANITIZE_FLAGS:-})

prefix="$work/prefix"
"${CMAKE:-cmake}" --install "$ZEPHSKF_BINARY_DIR" --prefix "$prefix" >/dev/null || fail "cmake --install"
pc="$(find "$prefix" -name zephskf.pc -print -quit)"
[[ -n "$pc" && -f "$prefix/include/zephskf/skf.h" ]] || fail "the install lacks zephskf.pc or the header"
pass "installed into a temporary prefix"
# The .pc names the configured prefix; --define-prefix takes it from where the file lies.
pkgconf() { PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --define-prefix "$@" zephskf; }
cflags="$(pkgconf --cflags)"
libs="$(pkgconf --libs)"
libdir="$(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --define-prefix --variable=libdir zephskf)"
[[ "$cflags" == *"-I$prefix/include"* && "$libs" == *"-lzephskf"* ]] || fail "pkg-config: $cflags $libs"
pass "pkg-config gives the installed header and library"

# shellcheck disable=SC2086
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror "${san[@]}" "$ZEPHSKF_SOURCE_DIR/examples/hello_skf.c" \
  $cflags $libs -o "$work/hello_skf" || fail "the example does not compile as C99"
pass "hello_skf.c compiles as C99 with -pedantic -Werror"
vlibs="$(PKG_CONFIG_PATH="$(dirname "$pc")" pkg-config --define-prefix --libs zephskf-virtual)"
[[ "$vlibs" == *"-lzephskf-virtual"* ]] || fail "pkg-config zephskf-virtual: $vlibs"
# shellcheck disable=SC2086
"$cc" -std=c99 -pedantic -Wall -Wextra -Werror "${san[@]}" "$ZEPHSKF_SOURCE_DIR/examples/hello_skf.c" \
  $cflags $vlibs -o "$work/hello_skf_virtual" || fail "linking the virtual library"
pass "zephskf-virtual.pc links the virtual library"

# find_package(zephskf) gives zephskf::zephskf-virtual to CMake users.
mkdir -p "$work/consumer"
cat >"$work/consumer/CMakeLists.txt" <<CMK
cmake_minimum_required(VERSION 3.25)
project(consumer C)
find_package(zephskf REQUIRED)
add_executable(hello_cmake "$ZEPHSKF_SOURCE_DIR/examples/hello_skf.c")
target_link_libraries(hello_cmake PRIVATE zephskf::zephskf-virtual)
CMK
"${CMAKE:-cmake}" -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$prefix" \
  -DCMAKE_C_COMPILER="$cc" -DCMAKE_C_FLAGS="${san[*]}" -DCMAKE_EXE_LINKER_FLAGS="${san[*]}" >"$work/consumer.log" 2>&1 &&
  "${CMAKE:-cmake}" --build "$work/consumer/build" >>"$work/consumer.log" 2>&1 ||
  fail "a CMake project on zephskf::zephskf-virtual: $(tail -20 "$work/consumer.log")"
rc=0
out="$("$VKEYD" run --key serial=HELLO0003 -- "$work/consumer/build/hello_cmake" 2>&1)" || rc=$?
[[ "$rc" == 0 && "$out" == *"key: HELLO0003"* ]] || fail "hello_cmake under vkeyd run: $rc $out"
pass "zephskf::zephskf-virtual builds and runs the example under vkeyd run"

start_vkeyd --key serial=HELLO0001,label=Greeter --key serial=HELLO0002
check_output() {
  [[ "$out" == *"key: HELLO0001"* && "$out" == *"key: HELLO0002"* && "$out" == *"label: Greeter"* &&
    "$out" == *"serial number: HELLO0001"* && "$out" == *"free space: "* ]] || fail "$1: $out"
  pass "$1"
}
rc=0
out="$(LD_LIBRARY_PATH="$libdir" "$work/hello_skf_virtual" 2>&1)" || rc=$?
[[ "$rc" == 0 ]] || fail "hello_skf linked with -lzephskf-virtual exited $rc"
check_output "linked with -lzephskf-virtual, it lists the keys and prints label and serial"
if [[ ${#san[@]} == 0 ]]; then
  # A sanitizer runtime must come first, so preloading is for plain builds.
  rc=0
  out="$(LD_LIBRARY_PATH="$libdir" LD_PRELOAD="$libdir/libzephskf-virtual.so" "$work/hello_skf" 2>&1)" || rc=$?
  [[ "$rc" == 0 ]] || fail "hello_skf with libzephskf-virtual.so preloaded exited $rc: $out"
  check_output "built against libzephskf.so, run with libzephskf-virtual.so preloaded"
fi
stop_vkeyd

start_vkeyd --foreign 046d:c52b
rc=0
out="$(LD_LIBRARY_PATH="$libdir" "$work/hello_skf_virtual" 2>&1)" || rc=$?
[[ "$rc" == 1 && "$out" == *"no key attached"* ]] || fail "without a key: $rc $out"
pass "without a key it says so and exits 1"
stop_vkeyd
done_testing
