# Section-3 man pages of the public API, made at build time by Doxygen (Debian package doxygen)
# from the comments of the installed headers, so that a page says what its header says: one page
# per header and per record, and one per function, type and macro that leads to its header's page.
# The headers are commented in plain C; an input filter shows Doxygen which comment belongs to what.
if(QUORIN_FUZZ)
  set(quorin_api_man_pages_default OFF)
else()
  set(quorin_api_man_pages_default ON)
endif()
option(QUORIN_BUILD_API_MAN_PAGES "Build and install the API's section-3 man pages (needs doxygen)"
  ${quorin_api_man_pages_default})
if(NOT QUORIN_BUILD_API_MAN_PAGES)
  return()
endif()

find_program(QUORIN_DOXYGEN doxygen)
if(NOT QUORIN_DOXYGEN)
  message(FATAL_ERROR "doxygen makes the API's man pages: install the Debian package doxygen "
    "(./quorin-dev test does), or configure with -DQUORIN_BUILD_API_MAN_PAGES=OFF")
endif()

# The headers that the install rules put in include/quorin.
file(GLOB quorin_api_headers CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/libquorin/quorin/include/*.h)
list(APPEND quorin_api_headers ${PROJECT_BINARY_DIR}/libquorin/include/quorin_version.h
  ${PROJECT_SOURCE_DIR}/service/include/quorind_status.h)

set(quorin_api_man_dir ${PROJECT_BINARY_DIR}/api-man)
list(JOIN quorin_api_headers "\" \"" QUORIN_DOXYGEN_INPUT)
set(QUORIN_DOXYGEN_FILTER ${CMAKE_CURRENT_LIST_DIR}/header-comments-for-doxygen.awk)
set(QUORIN_DOXYGEN_OUTPUT ${quorin_api_man_dir})
configure_file(${CMAKE_CURRENT_LIST_DIR}/QuorinApiManPages.Doxyfile.in ${quorin_api_man_dir}/Doxyfile
  @ONLY)

add_custom_command(OUTPUT ${quorin_api_man_dir}/pages.stamp
  COMMAND ${CMAKE_COMMAND} -DDOXYGEN=${QUORIN_DOXYGEN} -DDOXYFILE=${quorin_api_man_dir}/Doxyfile
    -DPAGES=${quorin_api_man_dir}/man/man3 -DSTAMP=${quorin_api_man_dir}/pages.stamp
    -P ${CMAKE_CURRENT_LIST_DIR}/QuorinApiManPagesGenerate.cmake
  DEPENDS ${quorin_api_headers} ${QUORIN_DOXYGEN_FILTER} ${quorin_api_man_dir}/Doxyfile
    ${CMAKE_CURRENT_LIST_DIR}/QuorinApiManPagesGenerate.cmake
  COMMENT "Man pages of the API (section 3)"
  VERBATIM)
add_custom_target(api_man_pages ALL DEPENDS ${quorin_api_man_dir}/pages.stamp)
install(DIRECTORY ${quorin_api_man_dir}/man/man3 DESTINATION ${CMAKE_INSTALL_MANDIR})
