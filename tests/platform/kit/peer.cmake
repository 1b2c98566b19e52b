# Second processes for the tests that check what another process sees of
# the fake bus (in-use bits, EEPROM contents kept in the card state files).
# The plain peer links no card models: it gets them from the card-model module.
add_executable(qv_kit_bus_peer ${CMAKE_CURRENT_SOURCE_DIR}/bus_peer_main.cpp)
target_link_libraries(qv_kit_bus_peer PRIVATE qv_kit qv_fakes)
add_executable(qv_kit_plain_peer ${CMAKE_CURRENT_SOURCE_DIR}/bus_peer_main.cpp)
target_include_directories(qv_kit_plain_peer PRIVATE ${PROJECT_SOURCE_DIR})
target_compile_definitions(qv_kit_plain_peer PRIVATE QV_PEER_PLAIN)
target_link_libraries(qv_kit_plain_peer PRIVATE qv_kit)
if(TARGET qv_kit_tests)
  add_dependencies(qv_kit_tests qv_kit_bus_peer qv_kit_plain_peer qv_fake_cards)
  target_compile_definitions(qv_kit_tests PRIVATE
    QV_KIT_BUS_PEER="$<TARGET_FILE:qv_kit_bus_peer>"
    QV_KIT_PLAIN_PEER="$<TARGET_FILE:qv_kit_plain_peer>"
    QV_FAKE_CARDS_MODULE="$<TARGET_FILE:qv_fake_cards>")
  if(TARGET trv)
    add_dependencies(qv_kit_tests trv)
    target_compile_definitions(qv_kit_tests PRIVATE QV_TRV_LIBRARY="$<TARGET_FILE:trv>")
  endif()
  target_link_libraries(qv_kit_tests PRIVATE ${CMAKE_DL_LIBS})
endif()
