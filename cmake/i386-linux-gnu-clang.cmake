# The same 32-bit target, built with clang (sanitizer and fuzzing variants).
include(${CMAKE_CURRENT_LIST_DIR}/i386-linux-gnu.cmake)
set(CMAKE_C_COMPILER clang -m32)
set(CMAKE_CXX_COMPILER clang++ -m32)
