# The demo program: a panel, a menu bar, a graph and a timer. Runs in the Qt
# view when there is one, or headless under a script (QV_UI_SCRIPT).
add_executable(ui_demo ${CMAKE_CURRENT_LIST_DIR}/demo/ui_demo.cpp)
target_link_libraries(ui_demo PRIVATE qv_rt_views)
qv_uir_header(TARGET ui_demo UIR ${PROJECT_SOURCE_DIR}/resources/ui/demo.uir)
