# Cross-builds for 64-bit Windows with Debian's mingw-w64 (GCC with posix threads) and runs what it
# builds under wine64. Everything is linked statically, so an executable needs no DLL but Windows' own.
#
# The libraries come from one prefix, made by scripts/windows-dependencies, which prints its path:
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
#         -DRODAZUVAVI_MINGW_PREFIX="$(scripts/windows-dependencies)"
# RODAZUVAVI_MINGW_PREFIX may also come from the environment.

set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(MINGW_TRIPLET x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${MINGW_TRIPLET}-windres)
# CMake does not find the binutils from compiler names that end in "-posix".
set(CMAKE_AR ${MINGW_TRIPLET}-ar CACHE FILEPATH "Archiver")
set(CMAKE_RANLIB ${MINGW_TRIPLET}-ranlib CACHE FILEPATH "Archive indexer")

if(NOT RODAZUVAVI_MINGW_PREFIX AND DEFINED ENV{RODAZUVAVI_MINGW_PREFIX})
    set(RODAZUVAVI_MINGW_PREFIX "$ENV{RODAZUVAVI_MINGW_PREFIX}")
endif()
if(NOT RODAZUVAVI_MINGW_PREFIX OR NOT IS_DIRECTORY "${RODAZUVAVI_MINGW_PREFIX}")
    message(FATAL_ERROR "RODAZUVAVI_MINGW_PREFIX must name the folder of the Windows libraries "
                        "(\"${RODAZUVAVI_MINGW_PREFIX}\" is none); scripts/windows-dependencies makes it "
                        "and prints its path.")
endif()
# try_compile projects read the toolchain file again and need the prefix as well.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES RODAZUVAVI_MINGW_PREFIX)

# Libraries, headers and CMake packages only from the prefix, never from the build machine; programs
# (pkg-config, wine64) from the build machine.
set(CMAKE_FIND_ROOT_PATH "${RODAZUVAVI_MINGW_PREFIX}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config reads the prefix's files only, and with --static names the libraries that a static
# library needs in turn (libzip needs zlib).
set(ENV{PKG_CONFIG_LIBDIR} "${RODAZUVAVI_MINGW_PREFIX}/lib/pkgconfig:${RODAZUVAVI_MINGW_PREFIX}/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
set(PKG_CONFIG_ARGN --static)

# The prefix holds static libraries only; these make CMake's FindOpenSSL and FindZLIB add the Windows
# libraries that static OpenSSL needs (ws2_32, crypt32).
set(OPENSSL_USE_STATIC_LIBS ON)
set(ZLIB_USE_STATIC_LIBS ON)

# No libgcc, libstdc++ or winpthread DLL beside the executables.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static-libgcc -static-libstdc++")

# Test programs run through wine64 (Debian installs it outside PATH).
find_program(RODAZUVAVI_WINE64 NAMES wine64 PATHS /usr/lib/wine NO_CMAKE_FIND_ROOT_PATH)
if(RODAZUVAVI_WINE64)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${RODAZUVAVI_WINE64}")
endif()
