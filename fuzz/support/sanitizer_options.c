// Defaults of every fuzz target, for replays and campaigns alike (ASAN_OPTIONS still wins).
// Finding stack use after return keeps a fake stack per frame, whose clean-up after each
// thrown error cost the exception-heavy readers most of their time; the fuzz targets look
// for other faults.
const char* __asan_default_options(void) {
  return "detect_stack_use_after_return=0";
}
