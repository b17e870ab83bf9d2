# Sourced by the test scripts: how the sanitizer builds report (leaks count, a UB finding ends
# the program with its stack).
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
