# Toolchain for the router build: 32-bit big-endian MIPS (o32) like
# mips-linux-gnu.cmake, but against the static sysroot that
# scripts/cross-sysroot builds from Debian's source packages (zlib, OpenSSL,
# libcurl, ncursesw, fmt, spdlog, nlohmann-json, GoogleTest, Boost headers,
# tl-expected). This is the normal build (not ZENMAR_CROSS_MINIMAL): every
# find_package of the top-level CMakeLists.txt finds the sysroot's copy, and
# every program is linked statically, so it runs on a router that has nothing
# but a kernel, and under qemu-mips without -L.
#
#   scripts/cross-sysroot
#   cmake -S . -B build-mips-static -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/mips-linux-gnu-static.cmake
#
# The sysroot is ZENMAR_MIPS_SYSROOT (cache variable or environment), by
# default where scripts/cross-sysroot puts it.
include(${CMAKE_CURRENT_LIST_DIR}/mips-linux-gnu.cmake)

if(NOT ZENMAR_MIPS_SYSROOT)
  if(DEFINED ENV{ZENMAR_MIPS_SYSROOT})
    set(ZENMAR_MIPS_SYSROOT $ENV{ZENMAR_MIPS_SYSROOT})
  elseif(DEFINED ENV{ZENMAR_SYSROOT_CACHE})
    set(ZENMAR_MIPS_SYSROOT $ENV{ZENMAR_SYSROOT_CACHE}/${ZENMAR_CROSS_TRIPLE})
  else()
    set(ZENMAR_MIPS_SYSROOT /var/cache/zenmar-sysroot/${ZENMAR_CROSS_TRIPLE})
  endif()
endif()
set(ZENMAR_MIPS_SYSROOT ${ZENMAR_MIPS_SYSROOT} CACHE PATH "static sysroot made by scripts/cross-sysroot")
# try_compile projects read this file again; they need the same sysroot.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZENMAR_MIPS_SYSROOT)

# The project's packages from the static sysroot first, the C library and
# libstdc++ from Debian's cross tree.
set(CMAKE_FIND_ROOT_PATH ${ZENMAR_MIPS_SYSROOT} ${ZENMAR_CROSS_SYSROOT})

# Header-only Boost (Beast) is used without find_package, as on the host where
# it sits in /usr/include: the sysroot's include directory is a system one for
# every compilation (-isystem keeps Boost's own warnings out of ours).
set(CMAKE_C_FLAGS_INIT "-isystem ${ZENMAR_MIPS_SYSROOT}/include")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${ZENMAR_MIPS_SYSROOT}/include")

# 64-bit file offsets (the o32 default is 32-bit): files over 2 GiB on a
# router's USB storage, and readdir on file systems with 64-bit directory
# offsets (ext4 seen by a 32-bit program under qemu-user on a 64-bit host
# fails with EOVERFLOW otherwise). 64-bit time_t (glibc 2.34 and later): dates
# after January 2038. The sysroot is built the same way; Debian's libstdc++.a
# is not, but none of its functions that the code calls takes or returns a
# time_t or a struct timespec (std::chrono passes plain 64-bit counts;
# condition variables and timed mutexes are inline and call glibc's 64-bit
# entry points). Not to be used: timed waits of std::counting_semaphore and
# atomics (bits/atomic_timed_wait.h passes its struct timespec to the 32-bit
# SYS_futex itself).
string(APPEND CMAKE_C_FLAGS_INIT " -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
string(APPEND CMAKE_CXX_FLAGS_INIT " -D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")

# Only static archives are in the sysroot; -static also takes libc, libstdc++
# and libatomic as archives. Sections per function let the linker drop what no
# one calls (the sysroot's libraries are compiled the same way). Debian's gcc
# makes position-independent code by default, which a static program does not
# need and which on MIPS costs a GOT load and a $gp set-up per call: -fno-pie
# makes the code about 10 % smaller (and faster). The router build is
# MinSizeRel (-Os, scripts/cross-build).
# -mplt: calls from this non-PIC code go straight to their targets instead of
# through the GOT (another 5-8 % off the code); the linker puts a stub before
# each PIC function of Debian's archives that such code calls.
string(APPEND CMAKE_C_FLAGS_INIT " -ffunction-sections -fdata-sections -fno-pie -mplt")
string(APPEND CMAKE_CXX_FLAGS_INIT " -ffunction-sections -fdata-sections -fno-pie -mplt")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -no-pie -Wl,--gc-sections")
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)

# A static program needs no loader; -L stays harmless for anything dynamic.
set(CMAKE_CROSSCOMPILING_EMULATOR "qemu-mips;-L;${ZENMAR_CROSS_SYSROOT}")
