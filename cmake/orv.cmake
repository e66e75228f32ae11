# orv_library(name DIR dir [UNITY] [DEPS ...]): one static library from the
# .cpp files of a subsystem directory, with its GoogleTest binary from
# *_test.cpp beside them. Test data lives in testing/data (ORV_TEST_DATA in
# the tests). UNITY: the folder's file-local names are unique, so it may be
# compiled in unity batches (ORV_UNITY_LIBS); UNITY_TESTS: the same for its
# test files (ORV_UNITY_TESTS).
#
# Test objects get the flags of ORV_TEST_CXX_FLAGS; with TEST_SHARDS n CTest
# runs the test binary as n GoogleTest shards side by side, so that one long
# binary does not end last.
function(orv_library name)
  cmake_parse_arguments(A "UNITY;UNITY_TESTS" "DIR;TEST_SHARDS;TEST_COST" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${A_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${A_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM srcs ${tests})
  endif()
  if(srcs)
    add_library(${name} STATIC ${srcs})
    if(ORV_UNITY_LIBS AND A_UNITY)
      orv_unity_batches(${name})
    endif()
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${A_DEPS})
  else()
    # Headers only (so far).
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${A_DEPS})
  endif()
  if(ORV_TESTS AND tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} orv_testing ${A_TEST_DEPS} GTest::gtest GTest::gtest_main)
    if(A_UNITY_TESTS)
      orv_test_build(${name}_test UNITY)
    else()
      orv_test_build(${name}_test)
    endif()
    orv_add_gtest(${name}_test SHARDS "${A_TEST_SHARDS}" COST "${A_TEST_COST}")
  endif()
endfunction()

# orv_embed(target FUNC ns::name FILES ...): compiles the files into target;
# ns::name() returns them as std::span<const orvdb::embed::File>.
function(orv_embed target)
  cmake_parse_arguments(A "" "FUNC" "FILES" ${ARGN})
  string(REPLACE "::" "_" stem "${A_FUNC}")
  set(out ${CMAKE_CURRENT_BINARY_DIR}/${stem}.cpp)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DOUT=${out} -DFUNC=${A_FUNC} "-DFILES=${A_FILES}" -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${A_FILES} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
  # Large generated tables gain nothing from a unity batch.
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUDE ON)
endfunction()

# orv_test_build(target [UNITY]): test objects get the test build's own
# flags and, with UNITY, unity batches.
function(orv_test_build target)
  cmake_parse_arguments(A "UNITY" "" "" ${ARGN})
  if(ORV_TEST_CXX_FLAGS)
    separate_arguments(flags UNIX_COMMAND "${ORV_TEST_CXX_FLAGS}")
    target_compile_options(${target} PRIVATE ${flags})
  endif()
  if(ORV_UNITY_TESTS AND A_UNITY)
    orv_unity_batches(${target})
  endif()
endfunction()

# orv_unity_batches(target): compiles the target's .cpp files in batches of
# ORV_UNITY_BATCH, each batch a generated file that includes its members by
# their path from the checkout. (CMake's own unity files name them by
# absolute path: a clone in another folder then missed the compiler cache's
# direct mode on every batch and preprocessed each one again.) Sources added
# later, generated ones and those marked SKIP_UNITY_BUILD_INCLUDE compile on
# their own.
function(orv_unity_batches target)
  get_target_property(srcs ${target} SOURCES)
  set(batch "")
  set(members "")
  set(n 0)
  set(i 0)
  foreach(src IN LISTS srcs)
    get_filename_component(abs ${src} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
    get_source_file_property(skip ${abs} SKIP_UNITY_BUILD_INCLUDE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR} ${abs})
    if(NOT abs MATCHES "\\.cpp$" OR skip OR rel MATCHES "^\\.\\.")
      continue()
    endif()
    string(APPEND batch "#include \"${rel}\"\n")
    list(APPEND members ${abs})
    math(EXPR n "${n} + 1")
    if(n EQUAL ORV_UNITY_BATCH)
      orv_unity_flush()
    endif()
  endforeach()
  if(n GREATER 0)
    orv_unity_flush()
  endif()
endfunction()

# One batch of orv_unity_batches (a macro: it works on the caller's list).
macro(orv_unity_flush)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/unity/${target}_${i}.cpp)
  file(CONFIGURE OUTPUT ${out} CONTENT "/* a unity batch, generated */\n${batch}" @ONLY)
  target_sources(${target} PRIVATE ${out})
  set_source_files_properties(${members} PROPERTIES HEADER_FILE_ONLY ON)
  set(batch "")
  set(members "")
  set(n 0)
  math(EXPR i "${i} + 1")
endmacro()

# orv_add_gtest(target [SHARDS n] [COST seconds]): registers a GoogleTest
# binary with CTest, as n shards when asked. COST is its usual run time, so
# CTest starts the long ones first.
set(ORV_TEST_ENV "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
function(orv_add_gtest target)
  cmake_parse_arguments(A "" "SHARDS;COST" "" ${ARGN})
  if(NOT A_SHARDS OR A_SHARDS LESS 2)
    add_test(NAME ${target} COMMAND ${target})
    set_tests_properties(${target} PROPERTIES ENVIRONMENT "${ORV_TEST_ENV}")
    if(A_COST)
      set_tests_properties(${target} PROPERTIES COST ${A_COST})
    endif()
    return()
  endif()
  math(EXPR last "${A_SHARDS} - 1")
  foreach(i RANGE ${last})
    add_test(NAME ${target}_${i} COMMAND ${target})
    set_tests_properties(${target}_${i} PROPERTIES ENVIRONMENT
      "${ORV_TEST_ENV};GTEST_TOTAL_SHARDS=${A_SHARDS};GTEST_SHARD_INDEX=${i}")
    if(A_COST)
      math(EXPR c "${A_COST} / ${A_SHARDS}")
      set_tests_properties(${target}_${i} PROPERTIES COST ${c})
    endif()
  endforeach()
endfunction()
