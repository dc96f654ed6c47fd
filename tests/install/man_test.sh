#!/usr/bin/env bash
# man_test.sh BUILD_DIR: installs into a scratch prefix and checks the man
# pages there: each renders with man(1) without a warning and has the
# sections a reader looks for; zelto(1) has a subsection for every
# subcommand `zelto --help` lists, naming each option of that subcommand's
# --help, and an entry for every exit status the help gives; both pages name
# an entry for every option of their program's --help.
build=$1
# shellcheck source=common.sh
source "$(dirname "$0")/common.sh"
command -v man >/dev/null || fail "man is not installed (scripts/install-deps.sh installs it)"

prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
pages=$prefix/share/man/man1
export LC_ALL=C.UTF-8 MANWIDTH=80 MANPAGER=cat PAGER=cat

# The page as a reader sees it, without bold or underline.
render() { man -l "$1" 2>/dev/null | col -bx; }
# The lines of section $2 (a heading at the left margin) of rendered text $1.
section() { awk -v h="$2" '$0 == h { on = 1; next } on && /^[^ ]/ { exit } on' <<<"$1"; }
# The lines of subsection $2 (a heading indented three columns) of text $1.
subsection() {
  awk -v h="$2" 'substr($0, 1, 3) == "   " && substr($0, 4, 1) != " " {
                   split(substr($0, 4), w, " "); on = (w[1] == h); next } on' <<<"$1"
}
# The long options (--name) of a --help text, --help itself left out.
long_options() {
  grep -oE '^ +(-[a-zA-Z], *)?--[a-z][a-z0-9-]*' <<<"$1" | grep -oE -- '--[a-z][a-z0-9-]*' | grep -vx -- --help || true
}

# Whether standard input has an item for option $1: a line that begins with
# it (or with "-x, " before it) at the items' indent.
is_item() { grep -qE -- "^ {7}(-[a-zA-Z], )?$1( |\$)"; }

check_page() {  # program, then the section headings its page must have
  local program=$1 page=$pages/$1.1.gz text warnings option
  shift
  [ -f "$page" ] || fail "no $page"
  gzip -t "$page" || fail "$page is not gzip'ed"
  # As lintian runs it, but with every groff warning (lintian's are the macro
  # ones): any message is a fault of the page.
  warnings=$(man --warnings=w -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) || fail "man cannot render $page"
  [ -z "$warnings" ] || fail "$program.1 renders with warnings: $warnings"
  text=$(render "$page")
  for heading in NAME SYNOPSIS DESCRIPTION OPTIONS "$@" "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "SEE ALSO"; do
    grep -qx "$heading" <<<"$text" || fail "$program.1 has no $heading section"
  done
  local options
  options=$(section "$text" OPTIONS)
  for option in $(long_options "$("$prefix/bin/$program" --help)"); do
    is_item "$option" <<<"$options" || fail "$program.1 has no entry for $option under OPTIONS"
  done
  echo "$text" >"$tmp/$program.txt"
}

check_page ostrel-sim
check_page zelto COMMANDS
text=$(cat "$tmp/zelto.txt")
help=$("$prefix/bin/zelto" --help)

# Subcommands: the names at the start of the lines under "Subcommands:".
subcommands=$(awk '/^Subcommands:/ { on = 1; next } on && /^$/ { exit } on && /^  [a-z]/ { print $1 }' <<<"$help")
[ -n "$subcommands" ] || fail "found no subcommands in zelto --help"
commands=$(section "$text" COMMANDS)
for sub in $subcommands; do
  entry=$(subsection "$commands" "$sub")
  [ -n "$entry" ] || fail "zelto.1 has no entry for the subcommand $sub under COMMANDS"
  for option in $(long_options "$("$prefix/bin/zelto" "$sub" --help)"); do
    is_item "$option" <<<"$entry" || fail "zelto.1 has no entry for $sub $option"
  done
done

# Exit codes: each number the help's "Exit status:" gives, as "N meaning".
codes=$(awk '/^Exit status:/ { on = 1; sub(/^Exit status:/, "") } on && /^[A-Z]+:/ { exit } on' <<<"$help" | grep -oE '(^|, ) *[0-9]+ ' | grep -oE '[0-9]+')
[ -n "$codes" ] || fail "found no exit codes in zelto --help"
statuses=$(section "$text" "EXIT STATUS")
for code in $codes; do
  grep -qE "^ +$code( |$)" <<<"$statuses" || fail "zelto.1 has no EXIT STATUS entry for $code"
done
echo "man pages: render cleanly, sections, subcommands ${subcommands//$'\n'/ }, exit codes ${codes//$'\n'/ }: ok"
