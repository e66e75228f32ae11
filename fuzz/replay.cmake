# With the tests: each fuzz target is also built with a small driver that
# replays its seed corpus, registered with CTest. The driver is compiled once.
add_library(orv_fuzz_replay_main STATIC ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
file(GLOB orv_fuzz_targets CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(src ${orv_fuzz_targets})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name}_replay ${src})
  target_link_libraries(${name}_replay PRIVATE orv_fuzz_replay_main ${ORV_FUZZ_LIBS})
  orv_test_build(${name}_replay)
  add_test(NAME ${name}_corpus COMMAND ${name}_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  set_tests_properties(${name}_corpus PROPERTIES ENVIRONMENT "${ORV_TEST_ENV}")
endforeach()
