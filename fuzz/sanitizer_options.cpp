// Sanitizer defaults of the libFuzzer targets: undefined behaviour ends the run although the
// build lets it recover (it does so that scripts/fuzz can silence a fault already reported,
// through fuzz/known/ubsan.supp, and go on looking for new ones).
extern "C" __attribute__((used, visibility("default"))) const char* __ubsan_default_options() {
  return "halt_on_error=1:print_stacktrace=1";
}
