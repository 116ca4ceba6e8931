// g++'s comparison tracing also reports floating-point comparisons, which
// libFuzzer has no hooks for; they carry nothing useful for byte parsers.
extern "C" {
void __sanitizer_cov_trace_cmpf(float, float) {}
void __sanitizer_cov_trace_cmpd(double, double) {}
}
