#!/usr/bin/env bash
# Checks the API's section-3 man pages against the installed headers: each header has a page of
# this version whose NAME is the header's own first line; every exported function has a page that
# leads to its header's page, or for a record helper to quorin_records(3) beside its twin (a .so
# link, or the symbolic link that dh_installman makes of one), where the function is documented,
# with its comment when the header gives it one, and where that documentation names each of its
# arguments; each family's page has EXAMPLES and SEE ALSO; and no page takes a name as common as a
# record member's, which other packages' pages may hold.
#   check_api_man_pages.sh <header folder> <man folder> <version>
set -euo pipefail
headers=$1
man=$2/man3
version=$3

fail() {
  echo "$*"
  exit 1
}

# The text of page NAME, plain or compressed, after any .so link.
page_text() {
  local page text
  for page in "$man/$1.3" "$man/$1.3.gz"; do
    [[ -e $page ]] && break
  done
  [[ -e $page ]] || return 1
  text=$(zcat -f "$page")
  if [[ $text =~ ^\.so\ man3/([^[:space:]]+)\.3$ ]]; then
    page_text "${BASH_REMATCH[1]}"
  else
    printf '%s\n' "$text"
  fi
}

# Each exported declaration of a header on one line: "name argument..." with the arguments' names.
declarations() {
  awk '/^QUORIN_EXPORT / { declaration = "" } /^QUORIN_EXPORT /, /;/ { declaration = declaration " " $0 }
       /;/ && declaration != "" { print declaration; declaration = "" }' "$1" |
    sed -E 's/__attribute__.*//; s/\.\.\.//; s/^ *QUORIN_EXPORT [^(]*[ *]([A-Za-z_0-9]+) *\(/\1,/' |
    sed -E 's/\).*//; s/ *, */,/g' | awk -F, '{ line = $1; for (i = 2; i <= NF; ++i) {
      if ($i != "void" && $i != "") { n = split($i, words, /[ *]+/); line = line " " words[n] } }
      print line }'
}

# The documentation of one function on its page: from its heading to the next.
documentation() {
  awk -v name="$2" 'index($0, ".SS ") == 1 { on = index($0, " " name " (") > 0 ||
    index($0, "*" name " (") > 0 } on' <<<"$1"
}

for header in "$headers"/*.h; do
  name=$(basename "$header")
  text=$(page_text "$name") || fail "no man page for $name"
  grep -qE "^\\.TH \"$name\" 3 \"[^\"]*\" \"Version $version\"" <<<"$text" ||
    fail "$name(3) is not a page of $version"
  grep -qF "$name \\- " <<<"$text" || fail "$name(3) has no NAME line"
  if grep -q "^QUORIN_EXPORT" "$header"; then
    for section in EXAMPLES "SEE ALSO"; do
      grep -qF ".SH \"$section\"" <<<"$text" || fail "$name(3) has no $section"
    done
  fi
  while read -r function arguments; do
    linked=$(page_text "$function") || fail "no man page for $function"
    grep -qE "^\\.TH \"($name|quorin_records)\" " <<<"$linked" ||
      fail "$function(3) does not lead to $name(3)"
    grep -qE "^\\.SS \".*[ *]$function \\(" <<<"$linked" || fail "$name(3) does not document $function"
    if grep -q "^/\\* $function " "$header"; then
      grep -q "^$function " <<<"$linked" || fail "$name(3) lacks the comment of $function"
    fi
    body=$(documentation "$linked" "$function" | sed 1d)
    for argument in $arguments; do
      grep -qw -- "$argument" <<<"$body" || fail "$function(3) does not say what $argument is"
    done
  done < <(declarations "$header")
done

for member in count data length size handle items; do
  ! compgen -G "$man/$member.3*" >/dev/null || fail "a page is named $member"
done
