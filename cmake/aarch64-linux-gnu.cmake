# Cross build for 64-bit ARM Linux with Debian's cross compiler and the arm64
# multiarch libraries (dpkg --add-architecture arm64; libcurl4-openssl-dev:arm64,
# libcjson-dev:arm64, libgtest-dev:arm64). Tests run under qemu-user.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# FindCURL asks pkg-config first; without this it finds the host's library.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")

# The arm64 C library lives in /usr/lib/aarch64-linux-gnu, where qemu finds
# its loader through the binary's own interpreter path; no -L, which would
# mix the cross toolchain's loader with the multiarch C library.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
