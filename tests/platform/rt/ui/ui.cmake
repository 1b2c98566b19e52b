# The conformance suite of the user-interface layer, as an OBJECT library so
# that every view's test program runs the same tests: link it and
# instantiate UiConformance with the view's factory (see
# conformance/ui_conformance.h). The headless view's run is in
# tests/platform/rt/headless.
add_library(qv_ui_conformance OBJECT ${CMAKE_CURRENT_LIST_DIR}/conformance/ui_conformance.cpp)
target_include_directories(qv_ui_conformance PUBLIC ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(qv_ui_conformance PUBLIC qv_rt_headless GTest::gtest)
qv_uir_header(TARGET qv_ui_conformance UIR ${CMAKE_CURRENT_LIST_DIR}/conformance/conformance.uir)

# The model's own tests load the conformance resource too.
qv_uir_header(TARGET qv_rt_ui_tests UIR ${CMAKE_CURRENT_LIST_DIR}/conformance/conformance.uir)
