# Idle-poll cost of the user-interface event loop at each sleep level.
if(TARGET qv_rt_ui)
  qv_add_benchmark(NAME bench_ui_idle SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_ui_idle.cpp LIBS qv_rt_ui)
endif()
