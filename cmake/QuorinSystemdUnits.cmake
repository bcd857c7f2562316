# quorind's systemd units: a user pair (quorind.socket, quorind.service) that starts a user's
# quorind on the first connection to the default socket, and a system pair for a quorind that
# several users share, installed but enabled by nobody. The services name quorind by its installed
# path, so they are written when installing, for the prefix that the installation goes to.
set(QUORIN_SYSTEMD_USER_UNIT_DIR "lib/systemd/user" CACHE STRING
  "Folder of systemd user units, absolute or under the prefix")
set(QUORIN_SYSTEMD_SYSTEM_UNIT_DIR "lib/systemd/system" CACHE STRING
  "Folder of systemd system units, absolute or under the prefix (Debian 12: /lib/systemd/system)")

set(quorin_units_source ${PROJECT_SOURCE_DIR}/systemd)
set(quorin_units_output ${PROJECT_BINARY_DIR}/systemd)
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(quorin_installed_bindir "${CMAKE_INSTALL_BINDIR}")
else()
  set(quorin_installed_bindir "\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}")
endif()

foreach(kind user system)
  string(TOUPPER ${kind} kind_upper)
  install(CODE "set(QUORIND \"${quorin_installed_bindir}/quorind\")
    configure_file(\"${quorin_units_source}/${kind}/quorind.service.in\"
      \"${quorin_units_output}/${kind}/quorind.service\" @ONLY)")
  install(FILES ${quorin_units_source}/${kind}/quorind.socket
    ${quorin_units_output}/${kind}/quorind.service
    DESTINATION ${QUORIN_SYSTEMD_${kind_upper}_UNIT_DIR})
endforeach()
