// trv_test: the scaler hardware test program.
#include "scaler/test/trv_test.h"

int main(int argc, char** argv) { return qv::trv_test_main(argc, argv); }
