# quorin.pc as the install rules write it, for the layout given:
#   cmake -DSOURCE=<tree> -DOUTPUT=<file> -DPREFIX=... -DLIBDIR=... -DINCLUDEDIR=... -P write_pkg_config.cmake
include(${SOURCE}/cmake/QuorinPkgConfig.cmake)
quorin_write_pkg_config(${SOURCE}/cmake/quorin.pc.in ${OUTPUT} ${PREFIX} ${LIBDIR} ${INCLUDEDIR}
  0.0.0 "layout check")
