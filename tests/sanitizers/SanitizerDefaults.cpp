// Options of every sanitized executable of the tree, built in: the end-to-end tests start the
// shell with a fresh environment, where options from the lane's environment would not reach it.
// Options in the environment (ASAN_OPTIONS, ...) still come after these and win.
//
// Each report stops the process with a failure and is written to a file in the build tree's
// sanitizer-reports/ (named after the executable and the process), where the lane finds it even
// when the process is one that a test started and whose exit status nobody looks at.

#define LUMVEX_REPORTS "log_path=" LUMVEX_SANITIZER_REPORT_DIR "/report:log_exe_name=1"

extern "C" {

const char* __asan_default_options() {
  return LUMVEX_REPORTS ":halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1";
}

const char* __lsan_default_options() {
  return "suppressions=" LUMVEX_SANITIZER_SUPPRESSIONS_DIR "/lsan.supp:print_suppressions=0";
}

const char* __ubsan_default_options() { return LUMVEX_REPORTS ":halt_on_error=1:print_stacktrace=1"; }

const char* __tsan_default_options() {
  return LUMVEX_REPORTS ":halt_on_error=1:second_deadlock_stack=1:suppressions=" LUMVEX_SANITIZER_SUPPRESSIONS_DIR
                        "/tsan.supp:print_suppressions=0";
}

}  // extern "C"
