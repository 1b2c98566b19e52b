// What the container units need of the message unit, for the libFuzzer build
// only (that build compiles the container units alone with clang; the normal
// build links the real message unit).

#include <cstdio>

#include "common/qv_err.h"
#include "platform/rt/ui/rt_ui.h"

namespace qv {

int GenWrFileErr = 0;
char GenWrFileErrStr[kGenWrFileErrStrSize] = "";

void Set_GenWrFileErr(int code, const char* text) {
  if (GenWrFileErr != 0) return;
  GenWrFileErr = code;
  std::snprintf(GenWrFileErrStr, sizeof GenWrFileErrStr, "%s", text ? text : "");
}

int MessagePopup(const char*, const char*) { return 0; }

}  // namespace qv
