#!/usr/bin/env bash
# Installs what the build and the tests need and this machine lacks (Debian
# packages through apt-get; needs root when anything is missing).
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_file() { [ -e "$1" ]; }

have_cmd cmake || need+=(cmake)
have_cmd g++ || need+=(g++)
have_cmd clang++ || need+=(clang)
have_cmd python3 || need+=(python3)
have_file /usr/include/gtest/gtest.h || need+=(libgtest-dev)
ls /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1 || need+=(libclang-rt-14-dev)
# Real proxies that the proxy-client tests start on loopback.
have_cmd danted || have_file /usr/sbin/danted || need+=(dante-server)
have_cmd microsocks || have_file /usr/bin/microsocks || need+=(microsocks)
have_cmd tinyproxy || have_file /usr/bin/tinyproxy || have_file /usr/sbin/tinyproxy || need+=(tinyproxy)

if [ ${#need[@]} -gt 0 ]; then
  echo "installing: ${need[*]}"
  if [ "$(id -u)" != 0 ]; then
    echo "missing packages (${need[*]}); run this script as root to install them" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq || true
  # The proxy packages would start system-wide daemons; the tests start their own.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d
    chmod +x /usr/sbin/policy-rc.d
    trap 'rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
