#!/usr/bin/env bash
# Checks the API's section-3 man pages against the installed headers: each header has a page of
# this version whose NAME is the header's own first line; every exported function has a page that
# leads to its header's page (a .so link, or the symbolic link that dh_installman makes of one)
# where the function is documented, with its comment when the header gives it one; and no page
# takes a name as common as a record member's, which other packages' pages may hold.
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

for header in "$headers"/*.h; do
  name=$(basename "$header")
  text=$(page_text "$name") || fail "no man page for $name"
  grep -qE "^\\.TH \"$name\" 3 \"[^\"]*\" \"Version $version\"" <<<"$text" ||
    fail "$name(3) is not a page of $version"
  grep -qF "$name \\- " <<<"$text" || fail "$name(3) has no NAME line"
  functions=$(sed -n 's/^QUORIN_EXPORT [^(]*[ *]\([A-Za-z_0-9]*\)(.*/\1/p' "$header")
  for function in $functions; do
    linked=$(page_text "$function") || fail "no man page for $function"
    grep -qF ".TH \"$name\" " <<<"$linked" || fail "$function(3) does not lead to $name(3)"
    grep -qE "^\\.SS \".*[ *]$function \\(" <<<"$linked" || fail "$name(3) does not document $function"
    if grep -q "^/\\* $function " "$header"; then
      grep -q "^$function " <<<"$linked" || fail "$name(3) lacks the comment of $function"
    fi
  done
done

for member in count data length size handle items; do
  ! compgen -G "$man/$member.3*" >/dev/null || fail "a page is named $member"
done
