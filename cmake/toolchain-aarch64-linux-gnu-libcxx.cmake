# Cross build for 64-bit ARM Linux with clang and libc++, the device's own combination: clang
# --target=aarch64-linux-gnu with Debian's cross binutils and C library (g++-aarch64-linux-gnu),
# the multiarch arm64 libraries (liblog), and Debian's arm64 libc++, libc++abi and libunwind,
# which tools/fetch-arm64-libcxx.sh unpacks into the build tree (libc++-dev:arm64 cannot be
# installed beside the amd64 one, whose headers are used: the same for both architectures).
#   tools/fetch-arm64-libcxx.sh && cmake --preset arm64-libcxx
# CAMCFG_LIBCXX_ARM64_ROOT is the folder the script unpacked into (the preset names it; by
# default <build>/libcxx-arm64).
#
# As in cmake/toolchain-aarch64-linux-gnu.cmake, the executables run under qemu-user as
# CMAKE_CROSSCOMPILING_EMULATOR with the multiarch root "/" as its prefix, so that they load the
# multiarch C library through /lib/ld-linux-aarch64.so.1 like every other arm64 library they use;
# the emulator also puts the unpacked libc++ folder on the emulated programs' library path
# (qemu's -E sets it in their environment only), and the tests start their programs through it.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CAMCFG_CROSS_TRIPLET aarch64-linux-gnu)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_LIBRARY_ARCHITECTURE ${CAMCFG_CROSS_TRIPLET})

# The folder is found once, in the build's own configuration, and handed to CMake's test
# projects (try_compile), whose binary folder is another.
if(NOT CAMCFG_LIBCXX_ARM64_ROOT)
    set(CAMCFG_LIBCXX_ARM64_ROOT ${CMAKE_BINARY_DIR}/libcxx-arm64)
endif()
set(CAMCFG_LIBCXX_ARM64_ROOT ${CAMCFG_LIBCXX_ARM64_ROOT} CACHE PATH
    "Folder with Debian's arm64 libc++ unpacked (tools/fetch-arm64-libcxx.sh)")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES CAMCFG_LIBCXX_ARM64_ROOT)
set(camcfg_libcxx_libdir ${CAMCFG_LIBCXX_ARM64_ROOT}/usr/lib/${CAMCFG_CROSS_TRIPLET})
if(NOT EXISTS ${camcfg_libcxx_libdir}/libc++.so.1)
    message(FATAL_ERROR "Debian's arm64 libc++ is not in ${CAMCFG_LIBCXX_ARM64_ROOT}: run "
                        "tools/fetch-arm64-libcxx.sh ${CAMCFG_LIBCXX_ARM64_ROOT}")
endif()

# The target and the standard library are flags rather than CMAKE_CXX_COMPILER_TARGET: the install
# test hands CMAKE_CXX_FLAGS and CMAKE_EXE_LINKER_FLAGS to its consumer, which so builds for the
# same target with the same libc++.
set(CMAKE_C_FLAGS_INIT "--target=${CAMCFG_CROSS_TRIPLET}")
set(CMAKE_CXX_FLAGS_INIT "--target=${CAMCFG_CROSS_TRIPLET} -stdlib=libc++")
set(camcfg_libcxx_link "-stdlib=libc++ -L${camcfg_libcxx_libdir}")
set(CMAKE_EXE_LINKER_FLAGS_INIT
    "${camcfg_libcxx_link} -Wl,--dynamic-linker=/lib/ld-linux-aarch64.so.1")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "${camcfg_libcxx_link}")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "${camcfg_libcxx_link}")

# The emulator: qemu-user's, with "-L /" as in the GCC toolchain file and the libc++ folder on
# the library path. -DCMAKE_CROSSCOMPILING_EMULATOR= names another.
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
    find_program(CAMCFG_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
    if(CAMCFG_QEMU_AARCH64)
        set(CMAKE_CROSSCOMPILING_EMULATOR
            ${CAMCFG_QEMU_AARCH64} -L / -E LD_LIBRARY_PATH=${camcfg_libcxx_libdir})
    endif()
endif()
