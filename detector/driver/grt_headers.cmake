# The public headers of the detector-control driver family land in
# <build>/include beside the other libraries' headers.
add_custom_command(TARGET qv_grt_driver POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/include
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${PROJECT_SOURCE_DIR}/include/grt.h
          ${PROJECT_SOURCE_DIR}/include/grt_types.h ${CMAKE_BINARY_DIR}/include/
  VERBATIM)
