#!/usr/bin/env bash
# All tests: sets up what is missing, then runs the C++ unit tests (CTest) and the Python suite.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/setup.sh" tests

export PATH="$root/.venv/bin:$PATH"
# The unit tests were built with the module, in the same tree, warnings as errors.
(cd "$build_dir" && ctest --output-on-failure)
.venv/bin/python -m pytest -q tests/python
