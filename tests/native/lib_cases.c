/* lib_cases: runs a fixed set of cases through libsigfilt and libdensgrid and
 * prints the exact bits of every result, one line per case.
 *
 * The program is built twice, 64-bit and 32-bit x86, each linked to the
 * libraries of its own width; the two outputs must be identical. The x64
 * Windows build, run against sigfilt64.dll and densgrid64.dll, must print the
 * same bytes again. Everything here is deterministic: inputs come from a
 * seeded generator, mostly built from bit patterns; the little double
 * arithmetic done here is plain SSE2 without contraction in every build. */
#if defined(_WIN32) && !defined(__USE_MINGW_ANSI_STDIO)
/* MinGW: the C99 printf of the MinGW runtime (%zu, PRIx64), not msvcrt's. */
#define __USE_MINGW_ANSI_STDIO 1
#endif

#include "densgrid.h"
#include "sigfilt.h"

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif
#include <inttypes.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* ---- deterministic inputs ---------------------------------------------- */

static uint64_t rng_state;

static void rng_seed(uint64_t seed) { rng_state = seed; }

/* splitmix64 */
static uint64_t rng_next(void)
{
    uint64_t z = (rng_state += UINT64_C(0x9E3779B97F4A7C15));
    z = (z ^ (z >> 30)) * UINT64_C(0xBF58476D1CE4E5B9);
    z = (z ^ (z >> 27)) * UINT64_C(0x94D049BB133111EB);
    return z ^ (z >> 31);
}

static uint32_t rng_below(uint32_t n) { return (uint32_t)(rng_next() % n); }

static uint64_t bits_of(double d)
{
    uint64_t u;
    memcpy(&u, &d, sizeof u);
    return u;
}

static double from_bits(uint64_t u)
{
    double d;
    memcpy(&d, &u, sizeof d);
    return d;
}

/* A double with random sign and mantissa and a biased exponent drawn from
 * [exp_lo, exp_hi]; exponent 0 gives a subnormal, 2047 is never drawn. */
static double rand_double(uint32_t exp_lo, uint32_t exp_hi)
{
    const uint64_t r = rng_next();
    const uint64_t exponent = exp_lo + rng_below(exp_hi - exp_lo + 1u);
    return from_bits((r & UINT64_C(0x800FFFFFFFFFFFFF)) | (exponent << 52));
}

/* Magnitude classes of the generated signals. */
enum magnitude { MAG_UNIT, MAG_TINY, MAG_HUGE, MAG_MIXED };

static double rand_signal(enum magnitude m)
{
    switch (m) {
    case MAG_UNIT:
        return rand_double(1013, 1033); /* about 1e-3 .. 1e3 */
    case MAG_TINY:
        return rand_double(0, 40); /* subnormal and smallest normal */
    case MAG_HUGE:
        return rand_double(2000, 2046); /* near the top of the range */
    case MAG_MIXED:
    default:
        return rand_double(0, 2046);
    }
}

/* ---- output -------------------------------------------------------------- */

static void print_doubles(const char* label, uint32_t n, const double* x)
{
    printf("%s n=%" PRIu32, label, n);
    for (uint32_t i = 0; i < n; ++i) {
        printf(" %016" PRIx64, bits_of(x[i]));
    }
    putchar('\n');
}

static void print_plot(const char* label, uint32_t width, uint32_t height, const uint32_t* image,
                       const densgrid_span* spans, int32_t rc)
{
    printf("%s rc=%" PRId32 " w=%" PRIu32 " h=%" PRIu32 " image", label, rc, width, height);
    for (size_t i = 0; i < (size_t)width * height; ++i) {
        printf(" %08" PRIx32, image[i]);
    }
    printf(" spans");
    for (uint32_t c = 0; c < width; ++c) {
        printf(" %08" PRIx32 ":%08" PRIx32, (uint32_t)spans[c].row_max, (uint32_t)spans[c].row_min);
    }
    putchar('\n');
}

/* ---- sigfilt --------------------------------------------------------------- */

typedef double* (*filter_fn)(uint32_t, double*, double, double, double);

static void run_filter(const char* label, filter_fn fn, uint32_t n, const double* in, double a,
                       double b, double ini)
{
    double* x = malloc((n ? n : 1u) * sizeof *x);
    if (!x) {
        abort();
    }
    if (n) {
        memcpy(x, in, n * sizeof *x);
    }
    if (fn(n, x, a, b, ini) != x) {
        printf("%s returned a different pointer\n", label);
    }
    print_doubles(label, n, x);
    free(x);
}

static void sigfilt_cases(void)
{
    static const double ones[3] = {1.0, 1.0, 1.0};
    static const double mixed[6] = {3.5, -2.0, 1e300, 4.9406564584124654e-324, -0.0, 0.1};
    run_filter("eema_halves", EEMA, 3, ones, 0.5, 0.5, 0.0);
    run_filter("hpf_halves", HPF, 3, ones, 0.5, 0.5, 0.0);
    run_filter("eema_identity", EEMA, 6, mixed, 1.0, 0.0, 7.0);
    run_filter("eema_hold", EEMA, 6, mixed, 0.0, 1.0, 7.0);
    run_filter("hpf_difference", HPF, 6, mixed, 1.0, 0.0, 7.0);
    run_filter("hpf_offset", HPF, 6, mixed, 0.0, 1.0, 7.0);
    run_filter("eema_empty", EEMA, 0, mixed, 0.5, 0.5, 1.0);
    run_filter("hpf_empty", HPF, 0, mixed, 0.5, 0.5, 1.0);

    /* Coefficient sets: smoothing factors, ones that do not sum to one,
     * negative ones and extreme magnitudes. ini is the filter's start state. */
    static const double coeffs[][3] = {
        {0.5, 0.5, 0.0},
        {0.1, 0.9, 1.0},
        {0.015625, 0.984375, -3.25},
        {0.3333333333333333, 0.6666666666666666, 1e-310},
        {1.0000001, -0.9999999, 5e-324},
        {1e-300, 1e300, 1e10},
        {-1.5, 2.5, 0.1},
        {0.7071067811865476, 0.7071067811865476, -1e308},
    };
    enum { LEN = 1024 };
    static double signal[LEN];
    static const enum magnitude mags[] = {MAG_UNIT, MAG_TINY, MAG_HUGE, MAG_MIXED};
    static const char* const mag_names[] = {"unit", "tiny", "huge", "mixed"};
    char label[64];

    rng_seed(20240611u);
    for (size_t m = 0; m < sizeof mags / sizeof mags[0]; ++m) {
        for (size_t i = 0; i < LEN; ++i) {
            signal[i] = rand_signal(mags[m]);
        }
        for (size_t c = 0; c < sizeof coeffs / sizeof coeffs[0]; ++c) {
            snprintf(label, sizeof label, "eema_%s_%zu", mag_names[m], c);
            run_filter(label, EEMA, LEN, signal, coeffs[c][0], coeffs[c][1], coeffs[c][2]);
            snprintf(label, sizeof label, "hpf_%s_%zu", mag_names[m], c);
            run_filter(label, HPF, LEN, signal, coeffs[c][0], coeffs[c][1], coeffs[c][2]);
        }
    }
    /* Random coefficients as well. */
    for (int k = 0; k < 8; ++k) {
        const double a = rand_double(1000, 1023);
        const double b = rand_double(1000, 1023);
        const double ini = rand_signal(MAG_MIXED);
        for (size_t i = 0; i < LEN; ++i) {
            signal[i] = rand_signal(MAG_UNIT);
        }
        snprintf(label, sizeof label, "eema_random_%d", k);
        run_filter(label, EEMA, LEN, signal, a, b, ini);
        snprintf(label, sizeof label, "hpf_random_%d", k);
        run_filter(label, HPF, LEN, signal, a, b, ini);
    }
}

/* ---- densgrid -------------------------------------------------------------- */

enum { MAX_W = 48, MAX_H = 32, MAX_COUNT = 400, DENSE_COUNT = 4000 };

static uint32_t image_buf[MAX_W * MAX_H];
static densgrid_span span_buf[MAX_W];

static void run_plot(const char* label, uint32_t width, uint32_t height, double x0, double x1,
                     double y0, double y1, double t0, double t1, uint32_t count,
                     const double* values, int calls)
{
    const double xr[2] = {x0, x1};
    const double yr[2] = {y0, y1};
    const double tr[2] = {t0, t1};
    int32_t rc = 0;
    for (int k = 0; k < calls; ++k) {
        rc |= plot(image_buf, width, height, span_buf, xr, yr, values, count, tr);
    }
    print_plot(label, width, height, image_buf, span_buf, rc);
}

static void clear_image(void) { memset(image_buf, 0, sizeof image_buf); }

static void densgrid_examples(void)
{
    static const double ramp[5] = {0, 1, 2, 3, 4};
    static const double flat[5] = {2, 2, 2, 2, 2};
    static const double jumps[10] = {0, 3, 10, -5, 1, 2, 2, 2, 2, 2};
    static const double above[5] = {10, 11, 12, 13, 14};
    static const double below[5] = {-10, -11, -12, -13, -14};
    double nan_trace[5] = {0, 1, 0, 3, 4};
    nan_trace[2] = from_bits(UINT64_C(0x7FF8000000000000));
    static const double column[3] = {0, 3, 1};

    clear_image();
    run_plot("ramp", 5, 5, 0, 4, 0, 4, 0, 4, 5, ramp, 1);
    clear_image();
    run_plot("ramp_twice", 5, 5, 0, 4, 0, 4, 0, 4, 5, ramp, 2);
    clear_image();
    run_plot("flat", 5, 5, 0, 4, 0, 4, 0, 4, 5, flat, 1);
    clear_image();
    run_plot("jumps", 6, 4, 0, 5, 0, 3, -2, 7, 10, jumps, 1);

    clear_image();
    image_buf[2 * 5 + 0] = 0x7FFFFFFFu;
    image_buf[2 * 5 + 1] = 0xFFFFFFFFu;
    image_buf[2 * 5 + 2] = 0x7FFFFFFEu;
    image_buf[0] = 0xFFFFFFFFu;
    run_plot("saturation", 5, 5, 0, 4, 0, 4, 0, 4, 5, flat, 1);

    clear_image();
    run_plot("above", 5, 5, 0, 4, 0, 4, 0, 4, 5, above, 1);
    run_plot("below", 5, 5, 0, 4, 0, 4, 0, 4, 5, below, 1);
    run_plot("nan", 5, 5, 0, 4, 0, 4, 0, 4, 5, nan_trace, 1);
    clear_image();
    run_plot("one_column", 5, 5, 0, 4, 0, 4, 2, 2, 3, column, 1);
    clear_image();
    run_plot("one_sample", 5, 5, 0, 4, 0, 4, 0, 4, 1, ramp, 1);
    run_plot("no_sample", 5, 5, 0, 4, 0, 4, 0, 4, 0, ramp, 1);
    run_plot("flat_x_range", 5, 5, 1, 1, 0, 4, 0, 4, 5, ramp, 1);
    run_plot("flat_y_range", 5, 5, 0, 4, 2, 2, 0, 4, 5, ramp, 1);
    run_plot("no_width", 0, 5, 0, 4, 0, 4, 0, 4, 5, ramp, 1);
}

/* A random value for a trace: mostly inside the shown range, sometimes far
 * outside it, sometimes infinite or NaN. */
static double rand_trace_value(double lo, double hi)
{
    const uint32_t kind = rng_below(40);
    if (kind == 0) {
        return from_bits(UINT64_C(0x7FF8000000000000)); /* NaN */
    }
    if (kind == 1) {
        return from_bits(UINT64_C(0x7FF0000000000000)); /* +inf */
    }
    if (kind == 2) {
        return from_bits(UINT64_C(0xFFF0000000000000)); /* -inf */
    }
    if (kind < 6) {
        return rand_double(1040, 2046); /* huge, either sign */
    }
    /* lo + u*(hi-lo) with u in [-0.25, 1.25), built from integers. */
    const double u = (double)(int32_t)(rng_below(3000) - 500u) / 2000.0;
    return lo + u * (hi - lo);
}

static double rand_range_end(void)
{
    return (double)(int32_t)(rng_below(2001) - 1000u) / 8.0;
}

static void densgrid_random(void)
{
    static double values[DENSE_COUNT];
    char label[64];
    rng_seed(77031u);
    for (int n = 0; n < 120; ++n) {
        const uint32_t width = rng_below(MAX_W + 1);
        const uint32_t height = 1u + rng_below(MAX_H);
        double x0 = rand_range_end();
        double x1 = rand_range_end();
        double y0 = rand_range_end();
        double y1 = rand_range_end();
        double t0 = rand_range_end();
        double t1 = rand_range_end();
        switch (rng_below(8)) {
        case 0:
            t0 = x0; /* the usual trace: samples span the shown range */
            t1 = x1;
            break;
        case 1:
            t0 = x0 - 1e12; /* samples start far left of the image */
            break;
        case 2:
            t1 = x1 + 1e12; /* and far right */
            break;
        case 3:
            t1 = t0; /* every sample in one column */
            break;
        default:
            break;
        }
        const uint32_t count = rng_below(MAX_COUNT + 1);
        for (uint32_t i = 0; i < count; ++i) {
            values[i] = rand_trace_value(y0, y1);
        }
        for (size_t i = 0; i < (size_t)MAX_W * MAX_H; ++i) {
            const uint32_t r = rng_below(64);
            image_buf[i] = r == 0 ? 0xFFFFFFFFu : r == 1 ? 0x7FFFFFFFu : r == 2 ? 0x7FFFFFFEu : r;
        }
        snprintf(label, sizeof label, "trace_%d", n);
        run_plot(label, width, height, x0, x1, y0, y1, t0, t1, count, values, 1 + (int)rng_below(2));
    }

    /* Dense traces, many samples per column, as the station draws them:
     * waves with noise, square waves, occasional NaN, infinite and huge
     * samples. */
    for (int n = 0; n < 16; ++n) {
        const uint32_t width = 8u + rng_below(MAX_W - 7u);
        const uint32_t height = 1u + rng_below(MAX_H);
        const uint32_t count = DENSE_COUNT - rng_below(DENSE_COUNT / 2u);
        const uint32_t special_rate = n % 2 ? 40u : 4000u;
        double level = 0.0;
        for (uint32_t i = 0; i < count; ++i) {
            const uint32_t kind = rng_below(special_rate);
            if (kind < 4) {
                values[i] = rand_trace_value(-1.0, 1.0);
            } else if (n % 4 < 2) {
                /* triangle wave plus noise */
                const uint32_t phase = (i * 3u + (uint32_t)n * 17u) % 512u;
                const double tri = (double)(phase < 256u ? phase : 511u - phase) / 128.0 - 1.0;
                values[i] = tri + rand_double(1005, 1019);
            } else {
                if (rng_below(60) == 0) {
                    level = (double)(int32_t)(rng_below(2001) - 1000u) / 1000.0;
                }
                values[i] = level + (i % 2 ? 0.01 : -0.01);
            }
        }
        snprintf(label, sizeof label, "dense_%d", n);
        clear_image();
        run_plot(label, width, height, -1, 9, -1, 1, -1, 9, count, values, 1);
    }

    /* Many traces accumulated into one image, as the station draws them. */
    clear_image();
    const double xr[2] = {0, 10};
    const double yr[2] = {-3, 6};
    const double tr[2] = {0, 10};
    int32_t rc = 0;
    for (int n = 0; n < 50; ++n) {
        const double phase = (double)n / 16.0;
        for (uint32_t i = 0; i < 200; ++i) {
            const double sawtooth = (double)((i * 7u + (uint32_t)n) % 64u) / 16.0 - 2.0;
            values[i] = sawtooth + phase + rand_double(1010, 1022);
        }
        rc |= plot(image_buf, MAX_W, MAX_H, span_buf, xr, yr, values, 200, tr);
    }
    print_plot("accumulate", MAX_W, MAX_H, image_buf, span_buf, rc);
}

int main(void)
{
#if defined(_WIN32)
    /* The output is compared byte for byte with the Linux run's: line feeds
     * only, no carriage returns added by a text-mode stdout. */
    _setmode(_fileno(stdout), _O_BINARY);
#endif
    sigfilt_cases();
    densgrid_examples();
    densgrid_random();
    return fflush(stdout) == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
}
