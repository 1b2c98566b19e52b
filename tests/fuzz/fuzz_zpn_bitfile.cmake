# The bitstream checks live in the photon-counting driver.
set(QV_FUZZ_LIBS qv_zpn)
