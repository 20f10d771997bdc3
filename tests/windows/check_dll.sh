#!/usr/bin/env bash
# The plug-in DLL as the engine sees it: one export, register_in_engine,
# under that plain name (no decoration, no C++ mangling), and imports from
# lua51.dll, KERNEL32 and msvcrt only, so that nothing of the compiler's
# runtime has to travel with it.
#
#   check_dll.sh OBJDUMP DLL
set -euo pipefail
objdump="$1"
dll="$2"
dump="$("$objdump" -p "$dll")"
exports="$(printf '%s\n' "$dump" | sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/p' |
           sed -n 's/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort)"
imports="$(printf '%s\n' "$dump" | sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' |
           tr '[:upper:]' '[:lower:]' | sort)"
status=0
if [ "$exports" != "register_in_engine" ]; then
  echo "expected the one export register_in_engine, found:" >&2
  printf '%s\n' "$exports" >&2
  status=1
fi
if [ "$imports" != "$(printf '%s\n' kernel32.dll lua51.dll msvcrt.dll)" ]; then
  echo "expected imports from kernel32.dll, lua51.dll and msvcrt.dll only, found:" >&2
  printf '%s\n' "$imports" >&2
  status=1
fi
[ $status -eq 0 ] && echo "exports: register_in_engine; imports: $(echo $imports)"
exit $status
