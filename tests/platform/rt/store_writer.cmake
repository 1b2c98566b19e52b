# A helper process for the settings-store tests: several of them write to one
# store at once, and one kills itself in the middle of an update.
add_executable(qv_rt_store_writer ${CMAKE_CURRENT_LIST_DIR}/store_writer_main.cpp)
target_include_directories(qv_rt_store_writer PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_rt_store_writer PRIVATE qv_rt)
if(TARGET qv_rt_tests)
  add_dependencies(qv_rt_tests qv_rt_store_writer)
  target_compile_definitions(qv_rt_tests PRIVATE
    QV_RT_STORE_WRITER="$<TARGET_FILE:qv_rt_store_writer>")
endif()
