#!/usr/bin/env bash
# Installs what building and testing zephskf needs, when it is missing and
# this is a Debian-like machine where we are root. Sourced by demo.sh and test.sh.
zeph_install_deps() {
  local need=()
  command -v cmake >/dev/null || need+=(cmake)
  command -v g++ >/dev/null || need+=(g++ make)
  command -v clang++ >/dev/null || need+=(clang)
  command -v pkg-config >/dev/null || need+=(pkg-config)
  command -v openssl >/dev/null || need+=(openssl)
  [ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev libgmock-dev)
  [ -f /usr/include/benchmark/benchmark.h ] || need+=(libbenchmark-dev)
  [ -f /usr/include/openssl/evp.h ] || need+=(libssl-dev)
  [ -f /usr/include/nlohmann/json.hpp ] || need+=(nlohmann-json3-dev)
  [ -f /usr/include/CLI/CLI.hpp ] || need+=(libcli11-dev)
  [ -f /usr/include/p11-kit-1/p11-kit/pkcs11.h ] || need+=(libp11-kit-dev)
  # The hidraw sandbox: libfuse3 to build, fuse3 for /dev/fuse's helpers.
  [ -f /usr/include/fuse3/fuse.h ] || need+=(libfuse3-dev)
  command -v fusermount3 >/dev/null || need+=(fuse3)
  ls /usr/lib/llvm-14/lib/clang/14*/lib/linux/libclang_rt.asan-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-14-dev)
  # PKCS#11 clients the module is proven with, and SoftHSMv2 beside it.
  command -v softhsm2-util >/dev/null || need+=(softhsm2)
  command -v pkcs11-tool >/dev/null || need+=(opensc)
  command -v p11tool >/dev/null || need+=(gnutls-bin)
  ls /usr/lib/*/engines-3/pkcs11.so >/dev/null 2>&1 || need+=(libengine-pkcs11-openssl)
  command -v modutil >/dev/null || need+=(libnss3-tools)
  command -v ssh-agent >/dev/null || need+=(openssh-client)
  [ -d /usr/lib/python3/dist-packages/PyKCS11 ] || need+=(python3-pykcs11)
  # The token from a container or another host: p11-kit's server and its client module.
  command -v p11-kit >/dev/null || need+=(p11-kit)
  ls /usr/lib/*/pkcs11/p11-kit-client.so >/dev/null 2>&1 || need+=(p11-kit-modules)
  [ ${#need[@]} -eq 0 ] && return 0
  if [ "$(id -u)" = 0 ] && command -v apt-get >/dev/null; then
    echo "== installing: ${need[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
  else
    echo "zephskf needs these packages: ${need[*]}" >&2
    return 1
  fi
}
