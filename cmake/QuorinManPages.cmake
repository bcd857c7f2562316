# Man pages quorin(1) and quorind(8), made at build time by help2man (Debian package help2man)
# from the programs' own --help, so that they cannot drift from what the programs accept. A cross
# build leaves them out: its programs do not run on the build machine. quorind.conf(5) is written
# by hand, and installed by every build, since the units name it.
include(GNUInstallDirs)

install(FILES ${PROJECT_SOURCE_DIR}/docs/man/quorind.conf.5 DESTINATION ${CMAKE_INSTALL_MANDIR}/man5)

if(CMAKE_CROSSCOMPILING OR QUORIN_FUZZ)
  set(quorin_man_pages_default OFF)
else()
  set(quorin_man_pages_default ON)
endif()
option(QUORIN_BUILD_MAN_PAGES "Build and install the man pages (needs help2man)"
  ${quorin_man_pages_default})
if(NOT QUORIN_BUILD_MAN_PAGES)
  return()
endif()

find_program(QUORIN_HELP2MAN help2man)
if(NOT QUORIN_HELP2MAN)
  message(FATAL_ERROR "help2man makes the man pages: install the Debian package help2man "
    "(./quorin-dev test does), or configure with -DQUORIN_BUILD_MAN_PAGES=OFF")
endif()

set(QUORIN_MAN_DIR ${PROJECT_BINARY_DIR}/man)
set(QUORIN_MAN_SOURCES ${PROJECT_SOURCE_DIR}/docs/man)

# quorin_add_man_page(<program target> <page name> <section> <description> <include file>)
# The version is given rather than asked for, so that a program needs no --version for its page.
function(quorin_add_man_page target page section description include)
  set(output ${QUORIN_MAN_DIR}/${page}.${section})
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${QUORIN_MAN_DIR}
    COMMAND ${QUORIN_HELP2MAN} --no-info --no-discard-stderr --section ${section}
      --name ${description} --version-string ${PROJECT_VERSION} --include ${include}
      --output ${output} $<TARGET_FILE:${target}>
    DEPENDS ${target} ${include}
    COMMENT "Man page ${page}(${section})"
    VERBATIM)
  add_custom_target(${page}_man_page ALL DEPENDS ${output})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endfunction()

quorin_add_man_page(quorind quorind 8 "emulator of the key-control service, for libquorin on a PC"
  ${QUORIN_MAN_SOURCES}/quorind.h2m)

if(TARGET quorin_tool)
  # quorin(1) also holds every subcommand's own --help, gathered when the tool is built.
  set(include ${QUORIN_MAN_DIR}/quorin.h2m)
  add_custom_command(OUTPUT ${include}
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:quorin_tool>
      -DSTATIC_PART=${QUORIN_MAN_SOURCES}/quorin.h2m -DOUTPUT=${include}
      -P ${PROJECT_SOURCE_DIR}/cmake/QuorinSubcommandHelp.cmake
    DEPENDS quorin_tool ${QUORIN_MAN_SOURCES}/quorin.h2m
      ${PROJECT_SOURCE_DIR}/cmake/QuorinSubcommandHelp.cmake
    VERBATIM)
  quorin_add_man_page(quorin_tool quorin 1 "inspect and drive the key-control service through libquorin"
    ${include})
endif()
