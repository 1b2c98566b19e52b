# The analysers live in the loader library.
set(QV_FUZZ_LIBS qv_loader qv_common)
