# The scaler program's panel resource, resources/ui/trv_meas.uir, and its
# generated constants "uir/trv_meas_uir.h" (panels, controls, menu items and
# the callbacks the resource names; see resources/ui/README.md).
#
#   trv_use_uir(<target>)
#
# gives a target the header (generated before the target compiles) and puts
# trv_meas.uir beside the programs in bin/, where LoadPanel finds it.
#
# trv_meas_uir is a small library that only compiles the header, so that a
# malformed resource or a clash of constant names fails the build at once.
function(trv_use_uir target)
  qv_uir_header(TARGET ${target} UIR ${PROJECT_SOURCE_DIR}/resources/ui/trv_meas.uir)
endfunction()

if(NOT TARGET trv_meas_uir)
  set(trv_uir_check ${PROJECT_BINARY_DIR}/generated/trv_meas_uir_check.cpp)
  file(GENERATE OUTPUT ${trv_uir_check} CONTENT
"// Compiles the generated constants of trv_meas.uir once.
#include \"uir/trv_meas_uir.h\"

namespace qv {
extern const int kTrvMeasMainPanel;
const int kTrvMeasMainPanel = MAIN;
}  // namespace qv
")
  add_library(trv_meas_uir STATIC ${trv_uir_check})
  trv_use_uir(trv_meas_uir)
endif()
