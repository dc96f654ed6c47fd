#!/usr/bin/env bash
# format.sh: holds our C and C++ sources to .clang-format, with clang-format-14.
#   scripts/format.sh                  rewrites, in place, every source that differs
#   scripts/format.sh --check          changes nothing: lists the sources that differ
#                                      and exits 1 if there are any (CI runs this)
#   scripts/format.sh --diff           like --check, and prints what would change
#   scripts/format.sh [MODE] FILE...   the same for these files only
# The sources are the .c, .cc, .cpp, .h and .hpp files that git tracks, or that
# are new and not ignored: all of them are ours. No third-party code is kept in
# the tree (npm's packages are in the ignored tests/web/node_modules), and what
# is generated (version.h, from cmake/version.h.in) is written to the build
# folders, which are ignored too.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=fix
files=()
for arg in "$@"; do
  case "$arg" in
    --check) mode=check ;;
    --diff) mode=diff ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    -*) echo "format.sh: unknown option '$arg'" >&2; exit 2 ;;
    *) files+=("$arg") ;;
  esac
done

scripts/install-deps.sh format
tool=clang-format-14

if [ ${#files[@]} -eq 0 ]; then
  if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    echo "format.sh: not a git checkout; name the files" >&2
    exit 2
  fi
  while IFS= read -r f; do
    [ -f "$f" ] && files+=("$f")  # listed by git but deleted in the work tree
  done < <(git ls-files --cached --others --exclude-standard -- '*.c' '*.cc' '*.cpp' '*.h' '*.hpp' | sort -u)
fi

if [ $mode = fix ]; then
  printf '%s\0' "${files[@]}" | xargs -0 -n 16 -P "$(nproc)" "$tool" -i --style=file
  echo "format.sh: ${#files[@]} files formatted"
  exit 0
fi

differ=()
for f in "${files[@]}"; do
  if ! "$tool" --style=file "$f" | cmp -s - "$f"; then
    differ+=("$f")
    [ $mode = diff ] && { "$tool" --style=file "$f" | diff -u --label "$f" --label "$f (formatted)" "$f" - || true; }
  fi
done
if [ ${#differ[@]} -gt 0 ]; then
  printf '  %s\n' "${differ[@]}"
  echo "format.sh: ${#differ[@]} of ${#files[@]} files differ from .clang-format; scripts/format.sh rewrites them" >&2
  exit 1
fi
echo "format.sh: ${#files[@]} files as .clang-format wants them"
