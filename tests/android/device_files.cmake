# cmake -DREPOSITORY=<folder> -P device_files.cmake
# The log folder is named in four places: the init script creates it (with owner, group and
# mode), file_contexts labels it, device/README.md documents it, and the log file that the device
# names for the library (in Android.bp's note and the README's BoardConfig.mk lines) lies in it.
# Fails, naming the file, when one of them says otherwise.
set(device ${REPOSITORY}/device)

file(STRINGS ${device}/libquorin.rc mkdir_lines REGEX "^ +mkdir ")
list(LENGTH mkdir_lines count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "libquorin.rc: expected one mkdir, found ${count}")
endif()
string(STRIP "${mkdir_lines}" mkdir_line)
string(REGEX REPLACE " +" ";" words "${mkdir_line}")
list(LENGTH words count)
if(NOT count EQUAL 5)
  message(FATAL_ERROR "libquorin.rc: '${mkdir_line}' is not 'mkdir FOLDER MODE OWNER GROUP'")
endif()
list(GET words 1 folder)
list(GET words 2 mode)
list(GET words 3 owner)
list(GET words 4 group)

set(problems "")
file(READ ${device}/README.md readme)
string(FIND "${readme}" "| `${folder}` | `${owner}` | `${group}` | `${mode}` |" row)
if(row EQUAL -1)
  string(APPEND problems "\n  device/README.md has no row | `${folder}` | `${owner}` | `${group}` "
    "| `${mode}` |")
endif()

file(STRINGS ${device}/sepolicy/file_contexts labelled REGEX "^${folder}\\(/\\.\\*\\)\\? ")
if(NOT labelled)
  string(APPEND problems "\n  device/sepolicy/file_contexts does not label ${folder}(/.*)?")
endif()

foreach(file ${REPOSITORY}/Android.bp ${device}/README.md)
  file(STRINGS ${file} settings REGEX "SOONG_CONFIG_quorin_log_file := ")
  if(NOT settings)
    string(APPEND problems "\n  ${file} shows no SOONG_CONFIG_quorin_log_file")
  endif()
  foreach(setting IN LISTS settings)
    string(REGEX REPLACE ".*:= *" "" log_file "${setting}")
    cmake_path(GET log_file PARENT_PATH log_folder)
    if(NOT log_folder STREQUAL folder)
      string(APPEND problems "\n  ${file} names the log file ${log_file}, outside ${folder}")
    endif()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "the log folder of libquorin.rc (${folder} ${mode} ${owner} ${group}) "
    "is not the one of:${problems}")
endif()
message(STATUS "${folder} (${mode} ${owner} ${group}) in every device file")
