# Doxygen input filter for the public headers, which are commented in plain C: the file's opening
# comment becomes its page (brief: the words after "name - "), a "/* --- title ---" banner opens a
# member group that the next banner or the closing extern "C" guard ends, every other comment that
# starts a line documents the declaration below it, and a comment after a member documents that
# member. The "records" banners of both families open one group instead, quorin_records, so that
# each Util_quorin_* record helper and its Tavo_quorin_* twin are documented on one page. A comment
# line of capitals alone (EXAMPLES, SEE ALSO) titles the paragraphs after it, as a man page's
# section would. Doxygen's man output turns a double quote into a single one, which would misquote
# a C string of an example: in comments it becomes a mark that QuorinApiManPagesGenerate.cmake
# turns into troff's double quote. Only comment openers, titles and quotes change, so line numbers
# stay as they are.
BEGIN { records_title = "the record helpers of both families, for byte buffers and buffer lists" }
NR == 1 && $0 == "/*" { print "/** @file"; in_file_comment = 1; next }
in_file_comment && NR == 2 { sub(/^ \* [^ ]+ - /, " * @brief "); print; next }
in_file_comment && /\*\// { in_file_comment = 0 }
/^\/\* --- / {
  title = $0
  sub(/^\/\* --- /, "", title)
  sub(/ *\*\/$/, "", title)
  sub(/ *-*$/, "", title)
  closes = $0 ~ /\*\/$/
  opener = title == "records" ? "@addtogroup quorin_records " records_title : "@name " title
  printf "%s/** %s%s\n", (in_group ? "/** @} */ " : ""), opener, (closes ? " */ /** @{ */" : "")
  in_group = 1
  in_banner = !closes
  # A group's first sentence would become its brief, which its page shows beside its title.
  details = title == "records" && !closes
  next
}
details { sub(/^ \* /, " * @details "); details = 0 }
in_banner && /\*\// { sub(/\*\/$/, "*/ /** @{ */"); in_banner = 0; print; next }
/^#ifdef __cplusplus/ && in_group { print "/** @} */"; in_group = 0 }
/^ \* [A-Z][A-Z ]*[A-Z]$/ { sub(/^ \* /, " * @par ") }
/^(\/\*| \*)/ { gsub(/"/, "QUORIN_DOUBLE_QUOTE") }
/^\/\* / { sub(/^\/\* /, "/** ") }
/; \/\* / { sub(/; \/\* /, "; /**< ") }
{ print }
