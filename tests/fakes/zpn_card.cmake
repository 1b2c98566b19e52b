# The photon-counting card models are kept clean under -Wshadow.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/zpn_card.cpp PROPERTIES COMPILE_OPTIONS -Wshadow)
