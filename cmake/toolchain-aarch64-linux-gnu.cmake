# Cross build for 64-bit ARM Linux with Debian's cross compiler (g++-aarch64-linux-gnu) against
# the arm64 libraries installed by multiarch (dpkg --add-architecture arm64; libgtest-dev:arm64,
# libgmock-dev:arm64, android-liblog-dev:arm64), which live in the host's own tree under
# /usr/lib/aarch64-linux-gnu.
#   cmake --preset arm64      or   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
#
# The executables run under qemu-user as CMake's CMAKE_CROSSCOMPILING_EMULATOR (below): ctest
# puts it before every test command and before gtest_discover_tests' listing, and the tests start
# the programs they run (the demo, the unload host, the test executed again, the consumer) through
# it as well, so nothing needs qemu registered with binfmt_misc. They must load the multiarch C
# library at run time, through the multiarch loader /lib/ld-linux-aarch64.so.1, like every arm64
# library they link (libstdc++, libgtest, liblog): the cross compiler's own copy of the C library
# in /usr/aarch64-linux-gnu/lib is for linking only, and a process that mixes the two hangs when
# it starts its first thread. So nothing here points the run time at /usr/aarch64-linux-gnu: no
# sysroot, no run path, and qemu's prefix is the multiarch root, /.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CAMCFG_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${CAMCFG_CROSS_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CAMCFG_CROSS_TRIPLET}-g++)
# The multiarch folder name: find_library and find_package look in /usr/lib/aarch64-linux-gnu
# (and its cmake/ folder, where GTest's package is), and FindAndroidLog.cmake in its android/.
set(CMAKE_LIBRARY_ARCHITECTURE ${CAMCFG_CROSS_TRIPLET})

# Multiarch puts the target's libraries in the build machine's own tree, so there is no root to
# search under (no CMAKE_FIND_ROOT_PATH, no CMAKE_SYSROOT): the folder name above keeps the
# searches to the arm64 folders, as /usr/lib/x86_64-linux-gnu is no folder of this architecture.

# The loader every executable names is the multiarch one (the cross compiler's default too;
# stated so that the run time never depends on a compiler's configuration).
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--dynamic-linker=/lib/ld-linux-aarch64.so.1")

# The emulator: qemu-user's (qemu-user or qemu-user-static). "-L /" is the multiarch root as the
# emulated programs' prefix: they find the loader and libraries at their own paths, and no
# distribution default prefix (/usr/gnemul/...) is looked in first. -DCMAKE_CROSSCOMPILING_EMULATOR=
# names another; without one found, the tests run the executables directly (binfmt_misc, see
# tools/register-qemu-aarch64.sh, or an arm64 machine).
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(CAMCFG_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
    if(CAMCFG_QEMU_AARCH64)
        set(CMAKE_CROSSCOMPILING_EMULATOR ${CAMCFG_QEMU_AARCH64} -L /)
    endif()
endif()
