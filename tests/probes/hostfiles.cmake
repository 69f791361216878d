# The host-files layer in real processes: a probe that appends news through the lock files,
# and the test that starts many of them at once on a real directory.
add_executable(hostfiles_probe ${CMAKE_CURRENT_LIST_DIR}/hostfiles_probe.cpp)
target_link_libraries(hostfiles_probe PRIVATE kvarn_core)

add_executable(hostfiles_process_tests ${CMAKE_CURRENT_LIST_DIR}/hostfiles_concurrency_test.cpp)
target_include_directories(hostfiles_process_tests PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(hostfiles_process_tests PRIVATE kvarn_core GTest::gtest_main)
target_compile_definitions(hostfiles_process_tests PRIVATE HOSTFILES_PROBE="$<TARGET_FILE:hostfiles_probe>")
add_dependencies(hostfiles_process_tests hostfiles_probe)
gtest_discover_tests(hostfiles_process_tests DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)

# The share tests start it too, one per machine.
if(TARGET screen_tests)
  target_compile_definitions(screen_tests PRIVATE HOSTFILES_PROBE="$<TARGET_FILE:hostfiles_probe>")
  add_dependencies(screen_tests hostfiles_probe)
endif()
