# A second process for the tests that check what another process sees of
# the fake bus (in-use bits, EEPROM contents kept in the card state files).
add_executable(qv_kit_bus_peer ${CMAKE_CURRENT_SOURCE_DIR}/bus_peer_main.cpp)
target_link_libraries(qv_kit_bus_peer PRIVATE qv_kit qv_fakes)
if(TARGET qv_kit_tests)
  add_dependencies(qv_kit_tests qv_kit_bus_peer)
  target_compile_definitions(qv_kit_tests PRIVATE QV_KIT_BUS_PEER="$<TARGET_FILE:qv_kit_bus_peer>")
endif()
