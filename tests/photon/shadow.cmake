target_compile_options(qv_zpn_tests PRIVATE -Wshadow)
