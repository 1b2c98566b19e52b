# The detector-control program's setup-text reader.
set(QV_FUZZ_LIBS qv_grt_program qv_rt_headless)
