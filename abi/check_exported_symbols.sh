#!/usr/bin/env bash
# Compares the library's defined dynamic symbols (demangled, with libc++'s inline namespace folded
# away) with the checked-in list: the two classes' members and nothing else.
#   abi/check_exported_symbols.sh path/to/libcamcustomcfg.so abi/exported_symbols.txt
# NM names the nm that reads the library's architecture (a cross build's aarch64-linux-gnu-nm);
# the build machine's nm by default.
set -euo pipefail
library=$1
expected=$2
nm=${NM:-nm}
actual=$("$nm" -D --defined-only -C "$library" | sed -E 's/^[0-9a-f]+ [A-Za-z] //' |
         sed 's/std::__1::/std::/g' | sort -u)
if ! diff -u "$expected" <(printf '%s\n' "$actual"); then
    echo "The exported symbols differ from $expected (lines with - are missing, + are new)." >&2
    exit 1
fi
echo "exported symbols match $expected ($(wc -l < "$expected") names)"
