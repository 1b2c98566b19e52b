# The raw photon record decoders live in the photon-counting driver.
set(QV_FUZZ_LIBS qv_zpn)
