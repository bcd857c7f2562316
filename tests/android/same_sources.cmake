# cmake -DANDROID_BP=<file> -DCMAKE_SOURCES=<file with one source a line> -P same_sources.cmake
# Fails, naming each difference, when the srcs of the libquorin module in Android.bp are not the
# library sources of the CMake build.
file(READ ${ANDROID_BP} blueprint)
string(FIND "${blueprint}" "name: \"libquorin\"" module_start)
if(module_start EQUAL -1)
  message(FATAL_ERROR "${ANDROID_BP} has no module named libquorin")
endif()
string(SUBSTRING "${blueprint}" ${module_start} -1 module)
if(NOT module MATCHES "srcs: \\[([^]]*)\\]")
  message(FATAL_ERROR "the libquorin module of ${ANDROID_BP} has no srcs list")
endif()
string(REGEX MATCHALL "\"[^\"]+\"" blueprint_sources "${CMAKE_MATCH_1}")
list(TRANSFORM blueprint_sources REPLACE "\"" "")

file(STRINGS ${CMAKE_SOURCES} cmake_sources)

set(only_in_blueprint ${blueprint_sources})
list(REMOVE_ITEM only_in_blueprint ${cmake_sources})
set(only_in_cmake ${cmake_sources})
list(REMOVE_ITEM only_in_cmake ${blueprint_sources})
if(only_in_blueprint OR only_in_cmake)
  list(JOIN only_in_blueprint " " blueprint_text)
  list(JOIN only_in_cmake " " cmake_text)
  message(FATAL_ERROR "the library sources differ\n"
    "  only in Android.bp: ${blueprint_text}\n  only in CMake: ${cmake_text}")
endif()
list(LENGTH cmake_sources count)
message(STATUS "Android.bp builds the ${count} library sources of CMake")
