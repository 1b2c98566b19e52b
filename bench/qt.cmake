# The Qt view: a graph of 65536 points redrawn (envelope, QCustomPlot replot)
# on the offscreen platform, and the envelope alone.
if(TARGET qv_rt_qt)
  qv_add_benchmark(NAME bench_qt_graph
                   SOURCES ${CMAKE_CURRENT_LIST_DIR}/bench_qt_graph.cpp
                   LIBS qv_rt_qt)
endif()
