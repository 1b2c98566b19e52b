# A process that holds a card through the driver (the two-process test).
add_executable(grt_hold_card ${CMAKE_CURRENT_SOURCE_DIR}/helpers/grt_hold_card.cpp)
target_link_libraries(grt_hold_card PRIVATE qv_grt_driver)
add_dependencies(qv_grt_driver_tests grt_hold_card)

# The public header compiles as C.
add_library(grt_header_check OBJECT ${CMAKE_CURRENT_SOURCE_DIR}/helpers/grt_header_check.c)
target_include_directories(grt_header_check PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_compile_options(grt_header_check PRIVATE -std=c99 -pedantic)
add_dependencies(qv_grt_driver_tests grt_header_check)
