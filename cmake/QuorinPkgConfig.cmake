# quorin_write_pkg_config(<template> <output> <prefix> <libdir> <includedir> <version> <description>)
# writes quorin.pc for an installation under <prefix>, whose library and header folders may be
# relative to it (GNUInstallDirs' usual form, multiarch ones included) or absolute. Each path is
# given from the .pc file's own folder (${pcfiledir}), so that the module stays right in a staged
# root (DESTDIR, an extracted package) and in a prefix that moved. Install rules call it at install
# time, when the prefix is the one `cmake --install --prefix` was given.
function(quorin_write_pkg_config template output prefix libdir includedir version description)
  foreach(kind libdir includedir)
    if(IS_ABSOLUTE "${${kind}}")
      set(full_${kind} "${${kind}}")
    else()
      set(full_${kind} "${prefix}/${${kind}}")
    endif()
  endforeach()
  file(RELATIVE_PATH QUORIN_PC_PREFIX "${full_libdir}/pkgconfig" "${prefix}")
  file(RELATIVE_PATH QUORIN_PC_LIBDIR "${prefix}" "${full_libdir}")
  file(RELATIVE_PATH QUORIN_PC_INCLUDEDIR "${prefix}" "${full_includedir}")
  # A path that only climbs comes with a trailing slash.
  string(REGEX REPLACE "/$" "" QUORIN_PC_PREFIX "${QUORIN_PC_PREFIX}")
  set(QUORIN_PC_VERSION "${version}")
  set(QUORIN_PC_DESCRIPTION "${description}")
  configure_file("${template}" "${output}" @ONLY)
endfunction()
