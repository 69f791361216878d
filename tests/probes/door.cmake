# The door-layer probe: one door operation on the real Linux platform, driven by the
# screen tests through a pseudo-terminal.
add_executable(door_probe ${CMAKE_CURRENT_LIST_DIR}/door_probe.cpp)
target_link_libraries(door_probe PRIVATE kvarn_linux kvarn_core)
if(TARGET screen_tests)
  target_compile_definitions(screen_tests PRIVATE DOOR_PROBE="$<TARGET_FILE:door_probe>")
  add_dependencies(screen_tests door_probe)
endif()

# A serial driver's modem lines for a pseudo-terminal, preloaded into the probe: DCD from a
# file, CLOCAL kept set (a DCD drop that hangs nothing up).
add_library(modem_lines SHARED ${CMAKE_CURRENT_LIST_DIR}/modem_lines.cpp)
target_link_libraries(modem_lines PRIVATE dl)
if(TARGET screen_tests)
  target_compile_definitions(screen_tests PRIVATE MODEM_LINES="$<TARGET_FILE:modem_lines>")
  add_dependencies(screen_tests modem_lines)
endif()
