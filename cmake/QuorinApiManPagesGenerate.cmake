# Runs Doxygen for the API's man pages, then keeps what a user looks for:
#   cmake -DDOXYGEN=... -DDOXYFILE=... -DPAGES=<man3 folder> -DSTAMP=... -P QuorinApiManPagesGenerate.cmake
# Doxygen also writes a page per folder of its input, links named @0, @1 for unnamed enums and a
# link per record member (count, data, length ...), names that other packages' pages may hold:
# those go. Links to a header's page stay, and those to quorin_records(3), the page of the record
# helpers of both families. In the pages that stay, the titles EXAMPLES and SEE ALSO of a header's
# comment become sections of their own, the double quotes that the input filter marked become
# troff's, and the space that Doxygen puts before a paragraph after a code block goes. A text line that starts with a quote, which Doxygen's man output writes for a comment
# that opens with one, would read as a troff request: it gets the zero-width escape in front.
get_filename_component(output ${PAGES} DIRECTORY)
file(REMOVE_RECURSE ${output})
execute_process(COMMAND ${DOXYGEN} ${DOXYFILE} COMMAND_ERROR_IS_FATAL ANY)

file(GLOB pages ${PAGES}/*.3)
foreach(page IN LISTS pages)
  get_filename_component(name ${page} NAME)
  file(READ ${page} text)
  if(name MATCHES "^[_@]" OR (text MATCHES "^\\.so " AND NOT text MATCHES "^\\.so man3/([^\n]*\\.h|quorin_records)\\.3\n?$"))
    file(REMOVE ${page})
  else()
    string(REPLACE "\n'" "\n\\&'" fixed "${text}")
    string(REPLACE "QUORIN_DOUBLE_QUOTE" "\\(dq" fixed "${fixed}")
    string(REGEX REPLACE "\\\\fB(EXAMPLES|SEE ALSO)\\\\fP\n\\.RS 4\n\n\\.RE\n" ".SH \"\\1\"\n"
      fixed "${fixed}")
    string(REPLACE "\n.PP\n " "\n.PP\n" fixed "${fixed}")
    if(NOT fixed STREQUAL text)
      file(WRITE ${page} "${fixed}")
    endif()
  endif()
endforeach()
file(TOUCH ${STAMP})
