#!/usr/bin/env bash
# Lists the defined dynamic symbols of a shared library, leaves out the ones
# every library has, and expects register_in_engine alone.
set -euo pipefail
library="$1"
symbols="$(nm -D --defined-only "$library" | awk '{ print $NF }' |
           grep -v -x -E '_init|_fini|__bss_start|_edata|_end|_ITM_.*|__gmon_start__' | sort -u)"
if [ "$symbols" != "register_in_engine" ]; then
  echo "expected only register_in_engine, found:" >&2
  echo "$symbols" >&2
  exit 1
fi
echo "exports: register_in_engine"
