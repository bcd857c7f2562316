#!/usr/bin/env bash
# Sourced: pkg_config_dirs_hold_quorin fails, saying why, unless pkg-config's quorin module (found
# through PKG_CONFIG_PATH) gives an include folder that holds quorin/quorin_api.h, for
# #include <quorin/quorin_api.h>, and a library folder that holds libquorin.so.
pkg_config_dirs_hold_quorin() {
  local cflags libs
  cflags=$(pkg-config --cflags-only-I quorin)
  libs=$(pkg-config --libs-only-L quorin)
  cflags=${cflags%% }
  libs=${libs%% }
  [[ -f ${cflags#-I}/quorin/quorin_api.h ]] ||
    { echo "pkg-config gives $cflags: no quorin/quorin_api.h there"; return 1; }
  [[ -e ${libs#-L}/libquorin.so ]] || { echo "pkg-config gives $libs: no libquorin.so there"; return 1; }
}
