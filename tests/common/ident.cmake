# Program identity and registry layout, file histories, panel geometry and
# user-interface utilities, help balloons and the DDE link; a helper process
# that serves the DDE link from its event loop.
set(_qv_ident_sources)
foreach(f test_qv_dde.cpp test_qv_ident.cpp test_qv_hist.cpp test_qv_panel.cpp
          test_qv_balloon.cpp)
  list(APPEND _qv_ident_sources ${CMAKE_CURRENT_LIST_DIR}/${f})
endforeach()

set(_qv_ident_libs qv_common)
if(TARGET qv_rt_headless)
  list(APPEND _qv_ident_libs qv_rt_headless)
endif()
if(TARGET qv_rt_qt)
  list(APPEND _qv_ident_libs qv_rt_qt)
endif()

add_executable(qv_dde_link_peer ${CMAKE_CURRENT_LIST_DIR}/dde_link_peer_main.cpp)
target_include_directories(qv_dde_link_peer PRIVATE ${PROJECT_SOURCE_DIR})
target_link_libraries(qv_dde_link_peer PRIVATE qv_common)
if(TARGET qv_rt_ui)
  target_compile_definitions(qv_dde_link_peer PRIVATE QV_HAVE_RT_UI=1)
endif()

qv_add_gtest(NAME qv_common_ident_tests LABEL common
             SOURCES ${_qv_ident_sources}
             LIBS ${_qv_ident_libs})
add_dependencies(qv_common_ident_tests qv_dde_link_peer)
target_compile_definitions(qv_common_ident_tests PRIVATE
  QV_DDE_LINK_PEER="$<TARGET_FILE:qv_dde_link_peer>")
if(TARGET qv_dde_peer)
  add_dependencies(qv_common_ident_tests qv_dde_peer)
  target_compile_definitions(qv_common_ident_tests PRIVATE
    QV_DDE_PEER="$<TARGET_FILE:qv_dde_peer>")
endif()
if(TARGET qv_rt_ui)
  target_compile_definitions(qv_common_ident_tests PRIVATE QV_HAVE_RT_UI=1)
endif()
if(TARGET qv_rt_headless)
  target_compile_definitions(qv_common_ident_tests PRIVATE QV_TEST_HEADLESS=1)
endif()
if(TARGET qv_rt_qt)
  target_compile_definitions(qv_common_ident_tests PRIVATE QV_TEST_QT=1)
endif()
