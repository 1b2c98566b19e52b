# A helper process of the DDE transport tests: a server, a hung server, a
# server that ends without unregistering, and a client, in a process of its
# own.
add_executable(qv_dde_peer ${CMAKE_CURRENT_LIST_DIR}/dde_peer_main.cpp)
target_include_directories(qv_dde_peer PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_dde_peer PRIVATE qv_rt)
if(TARGET qv_rt_tests)
  add_dependencies(qv_rt_tests qv_dde_peer)
  target_compile_definitions(qv_rt_tests PRIVATE QV_DDE_PEER="$<TARGET_FILE:qv_dde_peer>")
endif()
