# 32-bit x86 Linux, built with the multilib toolchain of an x86_64 host.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)

# -m32 travels with the compiler itself (CMake keeps the rest of the list as
# the compiler's own arguments, in every compile and link and in its
# checks), not in CMAKE_<LANG>_FLAGS: those are the user's to set, and a
# sanitizer or packaging build that gives its own flags would otherwise
# build an x86-64 library without a word.
set(CMAKE_C_COMPILER gcc -m32)
set(CMAKE_CXX_COMPILER g++ -m32)

# Packages of the i386 architecture live under the multiarch directories.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
