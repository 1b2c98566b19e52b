# The scan's probe: a second process for the tests that check what another
# process sees of the photon-counting cards (in-use marks in the card state).
add_executable(qv_zpn_probe ${CMAKE_CURRENT_SOURCE_DIR}/zpn_probe_main.cpp)
target_include_directories(qv_zpn_probe PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_zpn_probe PRIVATE qv_zpn qv_fakes)
if(TARGET qv_zpn_tests)
  add_dependencies(qv_zpn_tests qv_zpn_probe)
  target_compile_definitions(qv_zpn_tests PRIVATE QV_ZPN_PROBE="$<TARGET_FILE:qv_zpn_probe>")
endif()
