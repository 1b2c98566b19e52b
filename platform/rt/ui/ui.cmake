# The resource-constants generator and the function that programs call:
#
#   qv_uir_header(TARGET <target> UIR <file.uir>)
#
# generates <build>/generated/uir/<name>_uir.h from the resource file at
# build time (so a resource edit cannot leave stale numbers), adds it to the
# target's include path ("uir/<name>_uir.h" from the generated root) and
# copies the resource file beside the programs (bin/), where LoadPanel looks
# for a relative file name. A malformed resource fails the build with the
# reason.
add_executable(uir_header ${CMAKE_CURRENT_LIST_DIR}/tool/uir_header.cpp)
target_link_libraries(uir_header PRIVATE qv_rt_ui)
set_target_properties(uir_header PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/tools)

function(qv_uir_header)
  cmake_parse_arguments(A "" "TARGET;UIR" "" ${ARGN})
  if(NOT A_TARGET OR NOT A_UIR)
    message(FATAL_ERROR "qv_uir_header needs TARGET and UIR")
  endif()
  get_filename_component(uir ${A_UIR} ABSOLUTE BASE_DIR ${CMAKE_CURRENT_SOURCE_DIR})
  if(NOT EXISTS ${uir})
    message(FATAL_ERROR "The panel resource ${uir} is missing")
  endif()
  get_filename_component(stem ${uir} NAME_WE)
  get_filename_component(fname ${uir} NAME)
  set(gen_root ${PROJECT_BINARY_DIR}/generated)
  set(header ${gen_root}/uir/${stem}_uir.h)
  set(copy ${PROJECT_BINARY_DIR}/bin/${fname})
  get_property(done GLOBAL PROPERTY QV_UIR_DONE_${stem})
  if(NOT done)
    set_property(GLOBAL PROPERTY QV_UIR_DONE_${stem} TRUE)
    add_custom_command(
      OUTPUT ${header} ${copy}
      COMMAND ${CMAKE_COMMAND} -E make_directory ${gen_root}/uir
      COMMAND uir_header ${uir} ${header}
      COMMAND ${CMAKE_COMMAND} -E copy_if_different ${uir} ${copy}
      DEPENDS uir_header ${uir}
      COMMENT "Resource constants of ${fname}"
      VERBATIM)
    add_custom_target(qv_uir_${stem} DEPENDS ${header} ${copy})
  endif()
  add_dependencies(${A_TARGET} qv_uir_${stem})
  target_include_directories(${A_TARGET} PRIVATE ${gen_root})
endfunction()
