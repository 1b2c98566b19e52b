set(QV_FUZZ_LIBS qv_common Threads::Threads)
