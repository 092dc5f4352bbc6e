/* sigfilt: in-place first-order recursive filters (see sigfilt.h).
 *
 * Every step is written as separate double operations: the product with the
 * input, the product with the state, then the sum. The build turns off
 * floating-point contraction (-ffp-contract=off) and on 32-bit x86 uses SSE2
 * arithmetic, so none of these is fused or carried in extended precision. */
#include "sigfilt.h"

double* EEMA(uint32_t n, double* x, double a, double b, double ini)
{
    double s = ini;
    for (uint32_t i = 0; i < n; ++i) {
        const double in = a * x[i];
        const double st = b * s;
        s = in + st;
        x[i] = s;
    }
    return x;
}

double* HPF(uint32_t n, double* x, double a, double b, double ini)
{
    double s = ini;
    for (uint32_t i = 0; i < n; ++i) {
        const double v = x[i];
        x[i] = v - s;
        const double in = a * v;
        const double st = b * s;
        s = in + st;
    }
    return x;
}
