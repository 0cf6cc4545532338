#!/usr/bin/env bash
# All tests: sets up what is missing, then runs the C++ unit tests (CTest) and the Python suite,
# then the sanitizer job.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh" tests

export PATH="$root/.venv/bin:$PATH"
# The unit tests were built with the module, in the same tree, warnings as errors.
(cd "$build_dir" && ctest --output-on-failure)
.venv/bin/python -m pytest -q tests/python

# Sanitizer job: the C++ tests and the module built with AddressSanitizer and
# UndefinedBehaviorSanitizer (assertions on, every report fatal), then the C++ tests and a short
# Python subset under them (a quarter of the generated examples). The interpreter is not
# instrumented: the sanitizer's runtime is preloaded for it, and leak checking stays on for the
# C++ tests only (the interpreter keeps its own memory until exit).
echo "sanitizers: building build/asan"
sanitize="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g1" \
  -DCMAKE_CXX_FLAGS="$sanitize" -DCMAKE_EXE_LINKER_FLAGS="$sanitize" -DCMAKE_MODULE_LINKER_FLAGS="$sanitize" \
  -DPELMORA_BUILD_TESTS=ON -DPELMORA_BUILD_PYTHON=ON -DPython_EXECUTABLE="$root/.venv/bin/python" >/dev/null
cmake --build build/asan
export UBSAN_OPTIONS=print_stacktrace=1
(cd build/asan && ASAN_OPTIONS=detect_leaks=1 ctest --output-on-failure)
# The package as installed: the pure-Python layer beside the instrumented extension (its __init__).
rm -rf build/asan/package && mkdir -p build/asan/package
cp -r python/pelmora build/asan/package/pelmora
cp build/asan/__init__*.so build/asan/package/pelmora/
LD_PRELOAD="$(g++ -print-file-name=libasan.so)" ASAN_OPTIONS=detect_leaks=0 PYTHONPATH="$root/build/asan/package" PELMORA_EXAMPLE_SHARE=0.25 \
  .venv/bin/python -m pytest -q -p no:cacheprovider tests/python/test_parameter_checks.py tests/python/test_scale.py \
  tests/python/test_generated_inputs.py "tests/python/test_fit.py::test_nothing_is_printed"
