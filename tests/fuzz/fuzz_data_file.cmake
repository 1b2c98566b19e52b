# The data-file reader is the scaler program's.
set(QV_FUZZ_LIBS qv_trv_program qv_rt_headless)
