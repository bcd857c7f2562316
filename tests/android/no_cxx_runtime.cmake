# cmake -DREADELF=<readelf> -DLIBRARY=<shared library> -P no_cxx_runtime.cmake
# Fails when the library needs a shared library other than libc and the platform's, or refers to
# a symbol of a C++ runtime (libstdc++, libc++, their ABI and unwinder libraries): the device build
# then needs no shared C++ library beside it.
execute_process(COMMAND ${READELF} --dynamic --dyn-syms --wide ${LIBRARY}
  RESULT_VARIABLE status OUTPUT_VARIABLE elf ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${READELF} failed on ${LIBRARY}: ${errors}")
endif()

string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]+\\]" needed_entries "${elf}")
set(problems "")
foreach(entry IN LISTS needed_entries)
  string(REGEX REPLACE ".*\\[(.+)\\]" "\\1" needed "${entry}")
  if(NOT needed MATCHES "^(libc\\.so|libquorin_oncrpc\\.so|libquorin_cutils\\.so)")
    string(APPEND problems "\n  needs ${needed}")
  endif()
endforeach()

# Undefined symbols: the column after the section index UND.
string(REGEX MATCHALL " UND [^ \n]+" undefined "${elf}")
foreach(symbol IN LISTS undefined)
  string(REPLACE " UND " "" symbol "${symbol}")
  if(symbol MATCHES "^(_Z|__cxa_|__gxx_|_Unwind_|__aeabi_unwind_cpp_)" AND
     NOT symbol MATCHES "^__cxa_(finalize|atexit)")
    string(APPEND problems "\n  refers to ${symbol}")
  endif()
endforeach()

if(problems)
  message(FATAL_ERROR "${LIBRARY} needs a C++ runtime:${problems}")
endif()
list(LENGTH needed_entries count)
message(STATUS "${LIBRARY} needs ${count} libraries and no C++ runtime")
