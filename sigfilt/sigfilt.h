/* sigfilt: in-place first-order recursive filters for sampled vibration
 * signals.
 *
 * Both filters run over an array of doubles in place and return the array.
 * They keep no state between calls, allocate nothing, check nothing and are
 * safe to call from several threads at once on different arrays.
 *
 * Arithmetic is plain IEEE 754 double: each product is rounded to double on
 * its own, then the sum is rounded; no fused multiply-add and no wider
 * intermediate precision, so results are bit-identical on every platform the
 * library is built for (x86-64 and 32-bit x86 with SSE2).
 */
#ifndef SIGFILT_H
#define SIGFILT_H

#include <stdint.h>

/* SIGFILT_API marks the exports; SIGFILT_CALL is their calling convention.
 * On Windows the DLL's export list is sigfilt.def, and the functions are cdecl
 * (on 32-bit x86 the caller removes the arguments), also for callers whose
 * compiler defaults to another convention. */
#if defined(_WIN32)
#define SIGFILT_API
#define SIGFILT_CALL __cdecl
#elif defined(__GNUC__)
#define SIGFILT_API __attribute__((visibility("default")))
#define SIGFILT_CALL
#else
#define SIGFILT_API
#define SIGFILT_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Exponential moving average, the filter's state written back into x.
 *   s = ini; for i in 0..n-1: s = a*x[i] + b*s; x[i] = s.
 * n == 0 leaves x untouched. Returns x. */
SIGFILT_API double* SIGFILT_CALL EEMA(uint32_t n, double* x, double a, double b, double ini);

/* High-pass: each sample minus the moving average of the samples before it.
 *   s = ini; for i in 0..n-1: v = x[i]; x[i] = v - s; s = a*v + b*s.
 * n == 0 leaves x untouched. Returns x. */
SIGFILT_API double* SIGFILT_CALL HPF(uint32_t n, double* x, double a, double b, double ini);

#ifdef __cplusplus
}
#endif

#endif /* SIGFILT_H */
