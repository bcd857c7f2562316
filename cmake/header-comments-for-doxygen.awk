# Doxygen input filter for the public headers, which are commented in plain C: the file's opening
# comment becomes its page (brief: the words after "name - "), a "/* --- title ---" banner opens a
# member group that the next banner or the closing extern "C" guard ends, every other comment that
# starts a line documents the declaration below it, and a comment after a member documents that
# member. Only comment openers change, so line numbers stay as they are.
NR == 1 && $0 == "/*" { print "/** @file"; in_file_comment = 1; next }
in_file_comment && NR == 2 { sub(/^ \* [^ ]+ - /, " * @brief "); print; next }
in_file_comment && /\*\// { in_file_comment = 0 }
/^\/\* --- / {
  title = $0
  sub(/^\/\* --- /, "", title)
  sub(/ *\*\/$/, "", title)
  sub(/ *-*$/, "", title)
  closes = $0 ~ /\*\/$/
  printf "%s/** @name %s%s\n", (in_group ? "/** @} */ " : ""), title, (closes ? " */ /** @{ */" : "")
  in_group = 1
  in_banner = !closes
  next
}
in_banner && /\*\// { sub(/\*\/$/, "*/ /** @{ */"); in_banner = 0; print; next }
/^#ifdef __cplusplus/ && in_group { print "/** @} */"; in_group = 0 }
/^\/\* / { sub(/^\/\* /, "/** ") }
/; \/\* / { sub(/; \/\* /, "; /**< ") }
{ print }
