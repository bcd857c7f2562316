# cmake -DBPFMT=<bpfmt> -DANDROID_BP=<file> -P bpfmt_clean.cmake
# Fails with bpfmt's diff when the file is not formatted as bpfmt formats it. bpfmt -d exits with 0
# either way: only an empty output means clean.
if(NOT BPFMT)
  message(FATAL_ERROR "bpfmt not found: install Debian's blueprint-tools")
endif()
execute_process(COMMAND ${BPFMT} -d ${ANDROID_BP} RESULT_VARIABLE status OUTPUT_VARIABLE diff
  ERROR_VARIABLE errors)
if(NOT status EQUAL 0 OR NOT diff STREQUAL "")
  message("${diff}${errors}")
  message(FATAL_ERROR "bpfmt -d ${ANDROID_BP} is not clean (status ${status})")
endif()
message(STATUS "bpfmt -d ${ANDROID_BP}: clean")
