# The raw two-TDC conversion lives in the photon-counting driver.
set(QV_FUZZ_LIBS qv_zpn)
