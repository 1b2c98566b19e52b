# A second process on the same fake FTDI description.
add_executable(qv_ftdi_peer ${CMAKE_CURRENT_SOURCE_DIR}/ftdi_peer_main.cpp)
target_include_directories(qv_ftdi_peer PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_ftdi_peer PRIVATE qv_ftdi qv_serial)
if(TARGET qv_ftdi_tests)
  add_dependencies(qv_ftdi_tests qv_ftdi_peer qv_fake_cards)
  target_compile_definitions(qv_ftdi_tests PRIVATE QV_FTDI_PEER="$<TARGET_FILE:qv_ftdi_peer>")
endif()
