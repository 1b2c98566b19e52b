# The demo program runs as a process in these tests.
add_dependencies(qv_rt_headless_tests ui_demo)
