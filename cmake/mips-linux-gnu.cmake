# Toolchain for the reference big-endian target: 32-bit MIPS (o32, big-endian)
# with Debian's cross compilers (g++-mips-linux-gnu). Programs run on the build
# host under qemu-user; CTest prefixes every test binary with the emulator.
#
#   cmake -S . -B build-mips -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu.cmake -DZENMAR_CROSS_MINIMAL=ON
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR mips)

set(ZENMAR_CROSS_TRIPLE mips-linux-gnu)
set(ZENMAR_CROSS_SYSROOT /usr/${ZENMAR_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${ZENMAR_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${ZENMAR_CROSS_TRIPLE}-g++)

# Libraries and headers come from the target's tree only; programs (python3,
# the emulator) from the host.
set(CMAKE_FIND_ROOT_PATH ${ZENMAR_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -L gives qemu the target's dynamic loader and shared libraries.
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-mips;-L;${ZENMAR_CROSS_SYSROOT}")

# 32-bit MIPS has no 64-bit atomic instructions: std::atomic<uint64_t> and
# friends call into libatomic. Standard libraries go at the end of every link
# line, after the objects and static libraries that need them.
set(CMAKE_C_STANDARD_LIBRARIES "-latomic" CACHE STRING "libraries linked into every C program" FORCE)
set(CMAKE_CXX_STANDARD_LIBRARIES "-latomic" CACHE STRING "libraries linked into every C++ program" FORCE)
