# With the tests: every fuzz target is also compiled into one small driver
# that replays a target's seed corpus, registered with CTest once per target.
# One executable rather than one per target: each link of the sanitized
# libraries costs seconds, and the targets share all of them. Each target's
# entry point is renamed after the target so they can stand side by side.
file(GLOB orv_fuzz_targets CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
set(orv_fuzz_decls "")
set(orv_fuzz_rows "")
foreach(src ${orv_fuzz_targets})
  get_filename_component(name ${src} NAME_WE)
  set_source_files_properties(${src} PROPERTIES COMPILE_DEFINITIONS "LLVMFuzzerTestOneInput=orv_fuzz_${name}")
  string(APPEND orv_fuzz_decls "extern \"C\" int orv_fuzz_${name}(const uint8_t* data, size_t size);\n")
  string(APPEND orv_fuzz_rows "    {\"${name}\", orv_fuzz_${name}},\n")
endforeach()
file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/fuzz/replay_targets.inc
  CONTENT "${orv_fuzz_decls}\nconst ReplayTarget kReplayTargets[] = {\n${orv_fuzz_rows}};\n" @ONLY)
add_executable(orv_fuzz_replay ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp ${orv_fuzz_targets})
target_include_directories(orv_fuzz_replay PRIVATE ${CMAKE_BINARY_DIR})
target_link_libraries(orv_fuzz_replay PRIVATE ${ORV_FUZZ_LIBS})
orv_test_build(orv_fuzz_replay)
foreach(src ${orv_fuzz_targets})
  get_filename_component(name ${src} NAME_WE)
  add_test(NAME ${name}_corpus COMMAND orv_fuzz_replay ${name} ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  set_tests_properties(${name}_corpus PROPERTIES ENVIRONMENT "${ORV_TEST_ENV}")
endforeach()
