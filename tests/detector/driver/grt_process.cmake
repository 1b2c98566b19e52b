# A process that holds a card through the driver (the two-process test).
add_executable(grt_hold_card ${CMAKE_CURRENT_SOURCE_DIR}/helpers/grt_hold_card.cpp)
target_link_libraries(grt_hold_card PRIVATE qv_grt_driver)
add_dependencies(qv_grt_driver_tests grt_hold_card)
