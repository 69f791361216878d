# The file services against file systems that behave as network shares do: faultfs, a small
# FUSE file system over a directory, built when libfuse3 is there (scripts/setup.sh installs
# it). The tests that mount it skip, saying so, without it.
pkg_check_modules(FUSE3 QUIET IMPORTED_TARGET fuse3)
if(FUSE3_FOUND)
  add_executable(faultfs ${CMAKE_CURRENT_LIST_DIR}/faultfs.cpp)
  target_link_libraries(faultfs PRIVATE PkgConfig::FUSE3)
  target_compile_definitions(screen_tests PRIVATE FAULTFS_BINARY="$<TARGET_FILE:faultfs>")
  add_dependencies(screen_tests faultfs)
endif()
