# Writes a help2man include file: STATIC_PART, then a SUBCOMMANDS section with the --help of
# every subcommand that TOOL --help lists.
#   cmake -DTOOL=<quorin> -DSTATIC_PART=<file> -DOUTPUT=<file> -P QuorinSubcommandHelp.cmake

# Text as roff shows it unchanged: backslashes escaped, no line read as a request.
function(quorin_roff_literal text result)
  string(REPLACE "\\" "\\e" text "${text}")
  string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
  set(${result} "${text}" PARENT_SCOPE)
endfunction()

execute_process(COMMAND ${TOOL} --help OUTPUT_VARIABLE help RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${TOOL} --help failed")
endif()
string(REGEX MATCH "\nSubcommands:\n(.*)" listing "${help}")
string(REGEX REPLACE "\n\n.*" "" listing "${CMAKE_MATCH_1}")
string(REGEX MATCHALL "(^|\n)  [a-z][-a-z]*" names "${listing}")

file(READ ${STATIC_PART} content)
string(APPEND content "\n[SUBCOMMANDS]\n")
foreach(name IN LISTS names)
  string(STRIP "${name}" name)
  execute_process(COMMAND ${TOOL} ${name} --help OUTPUT_VARIABLE text RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "${TOOL} ${name} --help failed")
  endif()
  quorin_roff_literal("${text}" text)
  string(APPEND content ".SS ${name}\n.nf\n${text}.fi\n")
endforeach()
file(WRITE ${OUTPUT} "${content}")
