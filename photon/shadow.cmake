target_compile_options(qv_zpn PRIVATE -Wshadow)
