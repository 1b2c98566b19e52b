# qv_load as a process, with a stand-in program it starts and hands files to.
add_executable(qv_loader_peer ${CMAKE_CURRENT_LIST_DIR}/peer/loader_peer_main.cpp)
target_include_directories(qv_loader_peer PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_loader_peer PRIVATE qv_common qv_rt_ui qv_rt_views)
if(TARGET qv_loader_tests)
  add_dependencies(qv_loader_tests qv_loader_peer qv_load)
  target_compile_definitions(qv_loader_tests PRIVATE
    QV_LOADER_PEER="$<TARGET_FILE:qv_loader_peer>" QV_LOAD_EXE="$<TARGET_FILE:qv_load>")
endif()
# The scaler program, for the hand-over to a real program.
if(TARGET qv_loader_tests AND TARGET trv_program)
  add_dependencies(qv_loader_tests trv_program)
  target_compile_definitions(qv_loader_tests PRIVATE QV_TRV_EXE="$<TARGET_FILE:trv_program>")
endif()
