# The FIFO record handling lives in the photon-counting driver.
set(QV_FUZZ_LIBS qv_zpn)
