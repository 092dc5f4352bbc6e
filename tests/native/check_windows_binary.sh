#!/usr/bin/env bash
# Checks of the Windows builds of the native libraries, read from the PE files
# with the MinGW objdump. Called by CTest (tests/native/CMakeLists.txt):
#
#   check_windows_binary.sh pe OBJDUMP FILE FORMAT EXPORTS ALLOWED_IMPORTS
#       FILE is a PE image of FORMAT (pei-x86-64 or pei-i386) whose export
#       table names exactly EXPORTS (comma-separated; "-" for none) and which
#       imports from no DLL outside ALLOWED_IMPORTS (comma-separated,
#       case-insensitive, "*" as a wildcard).
#   check_windows_binary.sh code OBJDUMP DLL SYMBOL_PREFIX SSE2_MNEMONICS
#       No x87 instruction anywhere in DLL's code; every exported function
#       (its symbol is SYMBOL_PREFIX and the export name) returns with a plain
#       "ret" (cdecl: the caller removes the arguments; stdcall would end in
#       "ret $N") and uses SSE2 double arithmetic (one of SSE2_MNEMONICS,
#       comma-separated, in its body).
#   check_windows_binary.sh same-output REFERENCE_PROGRAM -- COMMAND...
#       COMMAND prints byte for byte what REFERENCE_PROGRAM prints.
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

# Lines as one line of words.
words() { paste -sd ' ' - <<<"$1"; }

# Export names of a PE file, one a line, from objdump -p.
pe_exports() {
  "$1" -p "$2" | awk '
    /^\[Ordinal\/Name Pointer\] Table/ { in_table = 1; next }
    in_table && /^[[:space:]]*$/ { in_table = 0 }
    in_table && /\[ *[0-9]+\]/ { print $NF }'
}

pe_imports() {
  "$1" -p "$2" | awk '/DLL Name:/ { print $NF }'
}

check_pe() {
  local objdump=$1 file=$2 format=$3 exports=$4 allowed=$5
  [ -f "$file" ] || fail "$file does not exist"
  local got_format
  got_format=$("$objdump" -f "$file" | sed -n 's/.*file format //p')
  [ "$got_format" = "$format" ] || fail "$file: file format '$got_format', expected '$format'"
  echo "$file: $got_format"

  local want got
  want=$( [ "$exports" = "-" ] || tr ',' '\n' <<<"$exports" | sort)
  got=$(pe_exports "$objdump" "$file" | sort)
  [ "$got" = "$want" ] || fail "$file exports [$(words "$got")], expected exactly [$(words "$want")]"
  echo "$file exports: [$(words "$got")]"

  local dll pattern ok imports
  local -a patterns
  imports=$(pe_imports "$objdump" "$file")
  [ -n "$imports" ] || echo "$file imports from no DLL"
  IFS=',' read -r -a patterns <<<"$allowed"
  while read -r dll; do
    [ -n "$dll" ] || continue
    ok=0
    for pattern in "${patterns[@]}"; do
      # shellcheck disable=SC2053
      [[ ${dll,,} == ${pattern,,} ]] && ok=1
    done
    [ $ok -eq 1 ] || fail "$file imports from $dll, allowed only: $allowed"
    echo "$file imports from $dll"
  done <<<"$imports"
}

check_code() {
  local objdump=$1 dll=$2 prefix=$3 sse2=$4
  local listing
  listing=$(mktemp)
  trap 'rm -f "$listing"' RETURN
  "$objdump" -d --no-show-raw-insn "$dll" >"$listing"

  # x87: every x87 instruction's mnemonic (fld, fstp, fild, fmul, fninit,
  # fldcw, ...) begins with "f", and no other x86 instruction's does.
  local x87
  x87=$(awk '/^[0-9a-f]+ </ { fn = $2 }
             /^ *[0-9a-f]+:\t/ { split($0, parts, "\t"); split(parts[2], words, " ");
                                if (words[1] ~ /^f/) print fn " " $0 }' "$listing")
  [ -z "$x87" ] || fail "$dll has x87 instructions:"$'\n'"$x87"
  echo "$dll: no x87 instruction"

  local name body
  while read -r name; do
    body=$(awk -v sym="<$prefix$name>:" '
      /^[0-9a-f]+ </ { inside = ($2 == sym); next }
      inside && /^ *[0-9a-f]+:\t/ { split($0, parts, "\t"); print parts[2] }' "$listing")
    [ -n "$body" ] || fail "$dll: no code for the export $name (symbol $prefix$name)"
    grep -qE '^ret' <<<"$body" || fail "$dll: $name has no ret"
    if grep -E '^ret' <<<"$body" | grep -qvE '^ret *$'; then
      fail "$dll: $name removes its arguments itself (not cdecl): $(grep -E '^ret' <<<"$body" | sort -u | tr '\n' ' ')"
    fi
    grep -qE "^($(tr ',' '|' <<<"$sse2"))( |$)" <<<"$body" ||
      fail "$dll: $name has none of the SSE2 instructions $sse2"
    echo "$dll: $name returns with plain ret ($(grep -cE '^ret' <<<"$body") of them), uses SSE2"
  done < <(pe_exports "$objdump" "$dll")
}

check_same_output() {
  local reference=$1
  shift
  [ "${1:-}" = "--" ] && shift
  local expected actual
  expected=$(mktemp)
  actual=$(mktemp)
  trap 'rm -f "$expected" "$actual"' RETURN
  "$reference" >"$expected" || fail "$reference failed"
  "$@" <"/dev/null" >"$actual" || fail "$* failed"
  if ! cmp -s "$expected" "$actual"; then
    cmp "$expected" "$actual" || true
    diff "$expected" "$actual" | head -c 2000 >&2 || true
    fail "the output of $* differs from that of $reference"
  fi
  echo "$* printed $(wc -c <"$actual") bytes, $(wc -l <"$actual") lines, identical to $reference"
}

mode=${1:-}
shift || true
case $mode in
  pe) check_pe "$@" ;;
  code) check_code "$@" ;;
  same-output) check_same_output "$@" ;;
  *) fail "usage: $0 pe|code|same-output ..." ;;
esac
