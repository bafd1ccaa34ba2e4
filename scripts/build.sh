#!/usr/bin/env bash
# Configures and builds one configuration in a build directory of its own:
#   release  build/release  optimised, the configuration the module and benchmarks are used in
#   asan     build/asan     AddressSanitizer and UndefinedBehaviorSanitizer, a * b + c rounded the
#                           other way (fused or not) than in release
#   tsan     build/tsan     ThreadSanitizer: the engine and its thread tests (target thread_tests)
# Extra arguments are passed to ninja (targets).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
config="${1:-release}"
shift || true
extra=()
case "$config" in
  release) type=Release; sanitize=OFF ;;
  asan) type=RelWithDebInfo; sanitize=ON ;;
  tsan) type=RelWithDebInfo; sanitize=OFF; extra=(-DLFE_TSAN=ON -DLFE_BUILD_MODULE=OFF -DLFE_BUILD_BENCHMARKS=OFF) ;;
  *) echo "unknown configuration '$config' (release, asan or tsan)" >&2; exit 2 ;;
esac
dir="$root/build/$config"
# The sanitizer build rounds a * b + c the other way than the release build, so that a test pinning
# one way's bits fails on any machine. GCC fuses it into one multiply-add by default on aarch64, on
# x86-64 only where FMA instructions are enabled, and the x86-64 baseline the release build targets
# has none. An x86-64 processor without FMA has only the one way: both builds then use it.
contract=""
if [ "$config" = asan ]; then
  case "$(uname -m)" in
    aarch64) contract="-ffp-contract=off" ;;
    x86_64) grep -qw fma /proc/cpuinfo && contract="-ffp-contract=fast -mfma" ;;
  esac
fi
launcher=()
command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
# Configured again when the setting differs from the one the directory was configured with.
if [ ! -f "$dir/build.ninja" ] ||
   ! grep -qxF "LFE_FP_CONTRACT:STRING=$contract" "$dir/CMakeCache.txt" 2>/dev/null; then
  "$root/.venv/bin/cmake" -S "$root" -B "$dir" -G Ninja \
    -DCMAKE_MAKE_PROGRAM="$root/.venv/bin/ninja" \
    -DPython_EXECUTABLE="$root/.venv/bin/python" \
    -DCMAKE_BUILD_TYPE="$type" -DLFE_SANITIZE="$sanitize" -DLFE_FP_CONTRACT="$contract" "${launcher[@]}" "${extra[@]}" >/dev/null
fi
"$root/.venv/bin/ninja" -C "$dir" -j "${LFE_JOBS:-2}" "$@"
