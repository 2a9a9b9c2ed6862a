# The rate converters' filter coefficients: tools/filtergen computes them on the build host
# from driver/engine/filter_designs.h into a source file that becomes part of quilldrv.
add_executable(quill_filtergen ${PROJECT_SOURCE_DIR}/tools/filtergen/filtergen.cpp)
target_include_directories(quill_filtergen PRIVATE ${PROJECT_SOURCE_DIR})
quill_warnings(quill_filtergen)
# The generator runs on the build host: keep sanitizers out of it (the fuzz build's coverage
# options then go unused).
target_compile_options(quill_filtergen PRIVATE -fno-sanitize=all
  $<$<CXX_COMPILER_ID:Clang>:-Wno-unused-command-line-argument>)
target_link_options(quill_filtergen PRIVATE -fno-sanitize=all)

set(QUILL_FILTER_TABLES ${CMAKE_CURRENT_BINARY_DIR}/generated/filter_tables.cpp)
add_custom_command(
  OUTPUT ${QUILL_FILTER_TABLES}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_CURRENT_BINARY_DIR}/generated
  COMMAND quill_filtergen ${QUILL_FILTER_TABLES}
  DEPENDS quill_filtergen ${PROJECT_SOURCE_DIR}/driver/engine/filter_designs.h
  COMMENT "Generating the rate converters' filter tables"
  VERBATIM)
target_sources(quilldrv PRIVATE ${QUILL_FILTER_TABLES})
