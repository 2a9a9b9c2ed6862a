# Cross-compiling the user-mode deliverables for Windows with Debian's MinGW-w64.
# QUILL_MINGW_ARCH (set by the preset): x86_64 for the 64-bit programs, i686 for the 32-bit.
if(NOT QUILL_MINGW_ARCH)
  set(QUILL_MINGW_ARCH x86_64)
endif()
# The compiler checks run this file again in their own projects.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES QUILL_MINGW_ARCH)
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${QUILL_MINGW_ARCH})
set(CMAKE_CXX_COMPILER ${QUILL_MINGW_ARCH}-w64-mingw32-g++)
set(CMAKE_RC_COMPILER ${QUILL_MINGW_ARCH}-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QUILL_MINGW_ARCH}-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
# The deliverables need only the system's DLLs: the compiler's runtime goes into each binary.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
