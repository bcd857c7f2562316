# 32-bit little-endian ARM (the device's ABI: pointers and size_t of 4 bytes) with Debian's cross
# compiler g++-arm-linux-gnueabihf, against the armhf libraries that multiarch installs beside the
# host's (.ci/debian-packages-armhf).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(QUORIN_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_LIBRARY_ARCHITECTURE ${QUORIN_ARMHF_TRIPLET})

set(CMAKE_C_COMPILER ${QUORIN_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${QUORIN_ARMHF_TRIPLET}-g++)
# GCC notes, on every std::vector of some types, that GCC 7.1 changed how they are passed on ARM:
# that matters only beside code built by an older GCC, which nothing here is.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)

# ctest runs the test programs under qemu-user. No QEMU_LD_PREFIX and no -L: qemu would then pair
# the cross package's loader with the multiarch libc, and every forked child would crash. Without a
# prefix the multiarch loader and libraries are found where an armhf system keeps them. Programs
# that a test execs (quorind, the tool, the examples) reach qemu through binfmt_misc.
find_program(QUORIN_QEMU_ARM NAMES qemu-arm-static qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${QUORIN_QEMU_ARM})

# pkg-config reads the armhf .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QUORIN_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
