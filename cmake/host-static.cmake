# Toolchain for the static agent of this machine (scripts/host-build): Debian's
# own compiler, but the agent's libraries (zlib, OpenSSL, libcurl, ncursesw,
# fmt, spdlog) from the static sysroot that `scripts/cross-sysroot --host`
# builds from Debian's source packages, trimmed as for the router; the
# header-only libraries (Boost, nlohmann-json, tl-expected) from the system.
# The program is linked with -static: no shared library is mapped, so the
# running agent's memory holds only the code it calls, not the whole of
# Debian's libcurl with its 30 dependencies, libcrypto, libstdc++ and the
# relocated data of each.
#
#   scripts/cross-sysroot --host
#   cmake -S . -B build-host-static -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/host-static.cmake
#
# The sysroot is ZENMAR_HOST_SYSROOT (cache variable or environment), by
# default where scripts/cross-sysroot --host puts it.
if(NOT ZENMAR_HOST_SYSROOT)
  execute_process(COMMAND gcc -dumpmachine OUTPUT_VARIABLE zenmar_host_triple OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(DEFINED ENV{ZENMAR_HOST_SYSROOT})
    set(ZENMAR_HOST_SYSROOT $ENV{ZENMAR_HOST_SYSROOT})
  elseif(DEFINED ENV{ZENMAR_SYSROOT_CACHE})
    set(ZENMAR_HOST_SYSROOT $ENV{ZENMAR_SYSROOT_CACHE}/${zenmar_host_triple})
  else()
    set(ZENMAR_HOST_SYSROOT /var/cache/zenmar-sysroot/${zenmar_host_triple})
  endif()
endif()
set(ZENMAR_HOST_SYSROOT ${ZENMAR_HOST_SYSROOT} CACHE PATH "static sysroot made by scripts/cross-sysroot --host")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZENMAR_HOST_SYSROOT)
# The top-level CMakeLists.txt builds only the agent and zenmar-wg then.
set(ZENMAR_HOST_STATIC TRUE)

# The sysroot's packages before the system's: the system has its own (shared
# and untrimmed) OpenSSL, libcurl, fmt and spdlog, the ones the normal build
# uses.
list(PREPEND CMAKE_PREFIX_PATH ${ZENMAR_HOST_SYSROOT})
set(OPENSSL_ROOT_DIR ${ZENMAR_HOST_SYSROOT})
set(OPENSSL_USE_STATIC_LIBS TRUE)
set(ZLIB_USE_STATIC_LIBS TRUE)

# The sysroot's headers before /usr/include for every compilation, also for a
# file that includes one of them without linking the library (OpenSSL's
# configuration header differs from the system's).
set(CMAKE_C_FLAGS_INIT "-isystem ${ZENMAR_HOST_SYSROOT}/include")
set(CMAKE_CXX_FLAGS_INIT "-isystem ${ZENMAR_HOST_SYSROOT}/include")

# Sections per function and object let the linker drop what nothing calls (the
# sysroot is compiled the same way); a static program needs no
# position-independent code.
string(APPEND CMAKE_C_FLAGS_INIT " -ffunction-sections -fdata-sections -fno-pie")
string(APPEND CMAKE_CXX_FLAGS_INIT " -ffunction-sections -fdata-sections -fno-pie")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -no-pie -Wl,--gc-sections")
