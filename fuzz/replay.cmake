# With the tests: each fuzz target is also built with a small driver that
# replays its seed corpus, registered with CTest.
file(GLOB orv_fuzz_targets CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/fuzz/*_fuzz.cpp)
foreach(src ${orv_fuzz_targets})
  get_filename_component(name ${src} NAME_WE)
  add_executable(${name}_replay ${src} ${PROJECT_SOURCE_DIR}/fuzz/replay_main.cpp)
  target_link_libraries(${name}_replay PRIVATE orv_value orv_limiter orv_storage orv_schema orv_index orv_math orv_maint orv_protocol orv_search orv_net orv_tls orv_net_client orv_net_server orv_headless orv_backup)
  add_test(NAME ${name}_corpus COMMAND ${name}_replay ${PROJECT_SOURCE_DIR}/fuzz/corpus/${name})
  set_tests_properties(${name}_corpus PROPERTIES ENVIRONMENT
    "ASAN_OPTIONS=detect_leaks=1:abort_on_error=1;UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
endforeach()
