// Options of every sanitized executable of the tree, built in: the end-to-end tests start the
// shell with a fresh environment, where options from the lane's environment would not reach it.
// Options in the environment (ASAN_OPTIONS, ...) still come after these and win.
//
// Each report stops the process with a failure and is written to a file in the build tree's
// sanitizer-reports/ (named after the executable and the process), where the lane finds it even
// when the process is one that a test started and whose exit status nobody looks at.

#define LUMVEX_REPORTS "log_path=" LUMVEX_SANITIZER_REPORT_DIR "/report:log_exe_name=1"

extern "C" {

// Whole allocation stacks (the slower unwinder): the system libraries keep no frame pointers, and
// both a leak report and a leak suppression must see past them to the function that allocated.
const char* __asan_default_options() {
  return LUMVEX_REPORTS ":halt_on_error=1:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
                        ":fast_unwind_on_malloc=0:malloc_context_size=40";
}

// Leak suppressions only for the shell (lsan.supp says why); the test suites have none.
const char* __lsan_default_options() {
#ifdef LUMVEX_SHELL
  return "suppressions=" LUMVEX_SANITIZER_SUPPRESSIONS_DIR "/lsan.supp:print_suppressions=0";
#else
  return "";
#endif
}

const char* __ubsan_default_options() { return LUMVEX_REPORTS ":halt_on_error=1:print_stacktrace=1"; }

// Accesses that uninstrumented libraries (GLib, GTK, WebKit, libnotify) make through TSan's
// interceptors (their malloc, free, memset) are not checked: those libraries synchronise with
// futexes and atomics that TSan cannot see, so it would report their own memory handling. Their
// locks and file descriptor wake-ups still order our code, and races in our code are reported.
const char* __tsan_default_options() {
  return LUMVEX_REPORTS ":halt_on_error=1:second_deadlock_stack=1:suppressions=" LUMVEX_SANITIZER_SUPPRESSIONS_DIR
                        "/tsan.supp:print_suppressions=0"
                        ":ignore_noninstrumented_modules=1";
}

}  // extern "C"
