# The message function shows its popups through the run-time user interface
# once that library is part of the build (otherwise on the standard error).
if(TARGET qv_rt_ui)
  target_compile_definitions(qv_common PRIVATE QV_HAVE_RT_UI=1)
endif()
