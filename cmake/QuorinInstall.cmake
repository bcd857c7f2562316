# What `cmake --install` puts where a user expects it: the library with its SONAME links, the
# public headers (in include/quorin), the host platform libraries, quorind and the tool, a CMake
# package (find_package(quorin) -> quorin::quorin) and a pkg-config file (quorin.pc).
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUORIN_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/quorin)
set(QUORIN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorin)

# Installed libraries find their platform libraries beside them; programs find them in ../lib.
set_target_properties(quorin PROPERTIES INSTALL_RPATH "$ORIGIN")
target_include_directories(quorin_headers INTERFACE $<INSTALL_INTERFACE:${QUORIN_INSTALL_INCLUDEDIR}>)

install(TARGETS quorin quorin_headers EXPORT quorinTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/libquorin/quorin/include/
  DESTINATION ${QUORIN_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/libquorin/include/quorin_version.h
  DESTINATION ${QUORIN_INSTALL_INCLUDEDIR})

foreach(platform_library quorin_oncrpc quorin_cutils)
  if(TARGET ${platform_library})
    set_target_properties(${platform_library} PROPERTIES INSTALL_RPATH "$ORIGIN")
    install(TARGETS ${platform_library} LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  endif()
endforeach()

foreach(program quorind quorin_tool)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
if(TARGET quorind)
  install(FILES ${PROJECT_SOURCE_DIR}/service/include/quorind_status.h
    DESTINATION ${QUORIN_INSTALL_INCLUDEDIR} OPTIONAL)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/quorin.lua
  DESTINATION ${CMAKE_INSTALL_DATADIR}/quorin/wireshark)
install(FILES ${PROJECT_SOURCE_DIR}/docs/reference.md DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT quorinTargets NAMESPACE quorin:: DESTINATION ${QUORIN_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quorinConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quorinConfig.cmake INSTALL_DESTINATION ${QUORIN_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorinConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quorinConfig.cmake ${PROJECT_BINARY_DIR}/quorinConfigVersion.cmake
  DESTINATION ${QUORIN_INSTALL_CMAKEDIR})

configure_file(${CMAKE_CURRENT_LIST_DIR}/quorin.pc.in ${PROJECT_BINARY_DIR}/quorin.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quorin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
