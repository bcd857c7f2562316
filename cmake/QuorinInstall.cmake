# What `cmake --install` puts where a user expects it: the library with its SONAME links, the
# public headers (in include/quorin), the host platform libraries, quorind and the tool, a CMake
# package (find_package(quorin) -> quorin::quorin), a pkg-config file (quorin.pc), quorind's
# systemd units and the API's section-3 man pages.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUORIN_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR}/quorin)
set(QUORIN_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/quorin)

# A prefix of one's own needs a run path: installed libraries find their platform libraries beside
# them, programs find them in the library folder. A folder that the loader searches anyway (/usr's
# multiarch one) gets none, as Debian requires.
list(FIND CMAKE_C_IMPLICIT_LINK_DIRECTORIES "${CMAKE_INSTALL_FULL_LIBDIR}" quorin_libdir_is_searched)
if(quorin_libdir_is_searched EQUAL -1)
  file(RELATIVE_PATH quorin_bin_to_lib ${CMAKE_INSTALL_FULL_BINDIR} ${CMAKE_INSTALL_FULL_LIBDIR})
  set(quorin_library_rpath "$ORIGIN")
  set(quorin_program_rpath "$ORIGIN/${quorin_bin_to_lib}")
endif()

set_target_properties(quorin PROPERTIES INSTALL_RPATH "${quorin_library_rpath}")
# Callers write #include <quorin/quorin_api.h> against an installed copy, so the folder above
# include/quorin is the one given. In the build tree the same form finds the headers through
# build/include/quorin, which links each installed header to its source.
set(quorin_build_include_dir ${PROJECT_BINARY_DIR}/include)
file(GLOB quorin_installed_headers ${PROJECT_SOURCE_DIR}/libquorin/quorin/include/*.h)
list(APPEND quorin_installed_headers ${PROJECT_BINARY_DIR}/libquorin/include/quorin_version.h
  ${PROJECT_SOURCE_DIR}/service/include/quorind_status.h)
file(REMOVE_RECURSE ${quorin_build_include_dir}/quorin)
file(MAKE_DIRECTORY ${quorin_build_include_dir}/quorin)
foreach(header ${quorin_installed_headers})
  get_filename_component(header_name ${header} NAME)
  file(CREATE_LINK ${header} ${quorin_build_include_dir}/quorin/${header_name} SYMBOLIC)
endforeach()
target_include_directories(quorin_headers INTERFACE $<BUILD_INTERFACE:${quorin_build_include_dir}>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS quorin quorin_headers EXPORT quorinTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/libquorin/quorin/include/
  DESTINATION ${QUORIN_INSTALL_INCLUDEDIR} FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_BINARY_DIR}/libquorin/include/quorin_version.h
  DESTINATION ${QUORIN_INSTALL_INCLUDEDIR})

# The platform libraries install themselves with the export set; here only their run path.
foreach(platform_library quorin_oncrpc quorin_cutils)
  set_target_properties(${platform_library} PROPERTIES INSTALL_RPATH "${quorin_library_rpath}")
endforeach()

foreach(program quorind quorin_tool)
  if(TARGET ${program})
    set_target_properties(${program} PROPERTIES INSTALL_RPATH "${quorin_program_rpath}")
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/service/include/quorind_status.h
  DESTINATION ${QUORIN_INSTALL_INCLUDEDIR})
install(FILES ${PROJECT_SOURCE_DIR}/tools/wireshark/quorin.lua
  DESTINATION ${CMAKE_INSTALL_DATADIR}/quorin/wireshark)
# The reference leaves every environment variable to the environment page: they go together.
install(FILES ${PROJECT_SOURCE_DIR}/docs/reference.md ${PROJECT_SOURCE_DIR}/docs/environment.md
  DESTINATION ${CMAKE_INSTALL_DOCDIR})

install(EXPORT quorinTargets NAMESPACE quorin:: DESTINATION ${QUORIN_INSTALL_CMAKEDIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/quorinConfig.cmake.in
  ${PROJECT_BINARY_DIR}/quorinConfig.cmake INSTALL_DESTINATION ${QUORIN_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quorinConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quorinConfig.cmake ${PROJECT_BINARY_DIR}/quorinConfigVersion.cmake
  DESTINATION ${QUORIN_INSTALL_CMAKEDIR})

# Written when installing, for the prefix that the installation goes to.
install(CODE "include(\"${CMAKE_CURRENT_LIST_DIR}/QuorinPkgConfig.cmake\")
  quorin_write_pkg_config(\"${CMAKE_CURRENT_LIST_DIR}/quorin.pc.in\" \"${PROJECT_BINARY_DIR}/quorin.pc\"
    \"\${CMAKE_INSTALL_PREFIX}\" \"${CMAKE_INSTALL_LIBDIR}\" \"${CMAKE_INSTALL_INCLUDEDIR}\"
    \"${PROJECT_VERSION}\" \"${PROJECT_DESCRIPTION}\")")
install(FILES ${PROJECT_BINARY_DIR}/quorin.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

include(${CMAKE_CURRENT_LIST_DIR}/QuorinSystemdUnits.cmake)
include(${CMAKE_CURRENT_LIST_DIR}/QuorinApiManPages.cmake)
