# Warnings for our own sources, treated as errors.
set(QUILL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
    -Wnon-virtual-dtor -Wold-style-cast -Wcast-align -Woverloaded-virtual -Werror)
# g++ 12 reports impossible overlaps (sizes near 2^63 at negative offsets) inside libstdc++ when
# a short literal and a temporary string are concatenated ("e" + std::to_string(i)) and inlined
# at -O3 (GCC bug 105329), a common idiom in tests. The asan build still reports overlapping
# memcpy calls at run time.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_GREATER_EQUAL 12
   AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  list(APPEND QUILL_WARNINGS -Wno-restrict)
endif()

# Sanitizer builds are chosen by presets through QUILL_SANITIZE (address or thread).
set(QUILL_SANITIZE "" CACHE STRING "Sanitizer build: empty, address or thread")
# g++ 12's flow analysis through sanitizer instrumentation finds "maybe uninitialized" values in
# libstdc++ (std::regex's states at -O1) that are not; the default build checks our code for
# them without instrumentation.
if(QUILL_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  list(APPEND QUILL_WARNINGS -Wno-maybe-uninitialized)
endif()
if(QUILL_SANITIZE STREQUAL "address")
  # The driver builds without RTTI, which the vptr check needs.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=vptr -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined -fno-sanitize=vptr)
elseif(QUILL_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

# quill_warnings(target): our own code, warnings as errors.
function(quill_warnings target)
  target_compile_options(${target} PRIVATE ${QUILL_WARNINGS})
endfunction()

# quill_kernel_style(target): driver code builds without exceptions or RTTI.
function(quill_kernel_style target)
  quill_warnings(${target})
  target_compile_options(${target} PRIVATE -fno-exceptions -fno-rtti)
endfunction()

# The test suites, the simulated machine and the tools compile a few sources at a time as one
# unit (CMake's unity build), which parses their shared headers (GoogleTest, the standard
# library, JSON) once per batch instead of once per file. The deliverables compile file by
# file, as they ship. -DQUILL_BATCH_BUILD=OFF compiles everything file by file.
# g++'s tracking of variable locations through optimised code (debug information) takes
# two-thirds of the time these heavily inlined sources (JSON, GoogleTest) take to compile;
# without it, gdb still shows their variables, at times as "optimized out".
option(QUILL_BATCH_BUILD "Compile tests, the simulated machine and the tools in batches" ON)
function(quill_batch_build target)
  if(QUILL_BATCH_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
  endif()
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-fno-var-tracking-assignments>)
endfunction()
