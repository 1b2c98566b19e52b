set(QV_FUZZ_LIBS qv_zpn)
