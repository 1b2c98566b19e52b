# libtrv.so is tested as its users use it: loaded with dlopen. Its twin
# libtrv_fakehw.so is the same library with the scaler card models of
# tests/fakes registered, so that it finds cards on the fake bus (the
# library keeps its own, hidden copy of the kit layer). trv_lib_user is a
# small program that loads a library, initialises and exits.
add_library(trv_fakehw SHARED ${PROJECT_SOURCE_DIR}/scaler/library/trv_lib.cpp
                              ${CMAKE_CURRENT_SOURCE_DIR}/fakehw/trv_fakehw_models.cpp)
target_link_libraries(trv_fakehw PRIVATE qv_trv_driver qv_fakes)
target_include_directories(trv_fakehw PRIVATE ${PROJECT_SOURCE_DIR} ${PROJECT_SOURCE_DIR}/include)
set_target_properties(trv_fakehw PROPERTIES
  CXX_VISIBILITY_PRESET hidden
  VISIBILITY_INLINES_HIDDEN ON
  LINK_DEPENDS ${PROJECT_SOURCE_DIR}/scaler/library/trv.map)
target_link_options(trv_fakehw PRIVATE
  "LINKER:--version-script=${PROJECT_SOURCE_DIR}/scaler/library/trv.map"
  "LINKER:--no-undefined")

add_executable(trv_lib_user ${CMAKE_CURRENT_SOURCE_DIR}/fakehw/trv_lib_user.cpp)
target_include_directories(trv_lib_user PRIVATE ${PROJECT_SOURCE_DIR}/include)
target_link_libraries(trv_lib_user PRIVATE ${CMAKE_DL_LIBS})

if(TARGET qv_trv_library_tests)
  add_dependencies(qv_trv_library_tests trv trv_fakehw trv_lib_user)
endif()
