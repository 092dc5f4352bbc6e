/* densgrid: draws one sampled trace into a hit-count image (see densgrid.h).
 *
 * The trace is mapped to fractional image positions, sample i to column
 * position w(i) = i*f + e and a value v to row position p(v) = h*v + o. A
 * first pass records, per column, the range of rows the connected line
 * touches (the column's span); a second pass increments the image cells of
 * every span once, so a cell gains at most one hit per trace however often
 * the line crosses it.
 *
 * Positions are rounded to the nearest cell with halves going up. All
 * arithmetic is IEEE double in a fixed order with no contraction, so the
 * x86-64 and 32-bit x86 (SSE2) builds draw bit-identical images. SSE2
 * intrinsics serve the hot paths; without SSE2, plain C does the same. */
#include "densgrid.h"

#include <stddef.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

/* A cell at or above this count is full and no longer incremented. */
#define CELL_FULL 0x7FFFFFFFu

/* Span of a column the line has not touched. */
#define SPAN_EMPTY_MAX (-10)
#define SPAN_EMPTY_MIN (-1)

/* floor(z + 0.5) as int32; NaN, and any z whose floor lies outside int32,
 * give INT32_MIN. */
static inline int32_t nearest(double z)
{
    const double y = z + 0.5;
#if defined(__SSE2__)
    /* The SSE2 truncating conversion is defined for every input: NaN and
     * values out of range give INT32_MIN. It also gives INT32_MIN for y in
     * (-2^31 - 1, -2^31], whose floor is INT32_MIN or below the range, so
     * INT32_MIN is the answer whenever it comes out. Otherwise truncation is
     * floor for y >= 0 and one above it for negative non-integers. */
    const int32_t t = _mm_cvttsd_si32(_mm_set_sd(y));
    if (t == INT32_MIN) {
        return INT32_MIN;
    }
    return t - ((double)t > y);
#else
    if (!(y >= -2147483648.0 && y < 2147483648.0)) {
        return INT32_MIN;
    }
    const int32_t t = (int32_t)y;
    return t - ((double)t > y);
#endif
}

/* A sample index or a column number as a double. Every one converted lies in
 * [-1, 2^31) (count and width are below 2^31), so the conversion through
 * int32 is exact. On 32-bit x86 it stays an SSE2 instruction, where an int64
 * conversion would go through the x87 unit. */
static inline double index_value(int64_t i)
{
    return (double)(int32_t)i;
}

/* Span updates go through a one-column accumulator: consecutive samples of
 * a trace mostly fall into the same column, so that column's rows are
 * gathered in registers and merged into the span array only when the line
 * moves to another column. Merging takes max and min, which do not depend on
 * order, so the spans come out exactly as if every update had gone straight
 * to the array. */
typedef struct {
    int64_t col; /* NO_COLUMN while nothing is pending */
    int32_t row_max;
    int32_t row_min;
} pending_span;

#define NO_COLUMN INT64_MIN

static inline void merge_pending(densgrid_span* spans, const pending_span* pd)
{
    if (pd->col == NO_COLUMN) {
        return;
    }
    densgrid_span* sp = &spans[pd->col];
    if (sp->row_max < sp->row_min) {
        sp->row_max = pd->row_max;
        sp->row_min = pd->row_min;
        return;
    }
    if (pd->row_max > sp->row_max) {
        sp->row_max = pd->row_max;
    }
    if (pd->row_min < sp->row_min) {
        sp->row_min = pd->row_min;
    }
}

/* Widen column c's span to row r; columns outside [0, ncols) are ignored. */
static inline void update_span(densgrid_span* spans, int64_t ncols, pending_span* pd, int64_t c,
                               int32_t r)
{
    if (c == pd->col) {
        if (r > pd->row_max) {
            pd->row_max = r;
        }
        if (r < pd->row_min) {
            pd->row_min = r;
        }
        return;
    }
    if (c < 0 || c >= ncols) {
        return;
    }
    merge_pending(spans, pd);
    pd->col = c;
    pd->row_max = r;
    pd->row_min = r;
}

/* State of the walk along the trace. */
typedef struct {
    densgrid_span* spans;
    int64_t ncols;
    const double* values;
    double f, e, h, o; /* w(i) = i*f + e, p(v) = h*v + o */
    /* The sample visited last: its column, column position, row position. */
    int64_t prev_col;
    double prev_w;
    double prev_p;
    int visited; /* whether any sample has been visited */
    pending_span pd;
} walk;

/* Visits sample i: widens its column's span to its row and draws the segment
 * from the previous sample. Returns 0 when the sample lies past the right
 * edge, which ends the trace. */
static inline int visit(walk* wk, int64_t i)
{
    const double w = index_value(i) * wk->f + wk->e;
    const int32_t col = nearest(w);
    const double p = wk->h * wk->values[i] + wk->o;
    const int32_t row = nearest(p);

    if (col >= 0) {
        if (wk->visited) {
            /* Line from the previous sample to this one, sampled at the
             * boundary between each pair of neighbouring columns; the row
             * there belongs to both columns. Only boundaries -1/0 up to
             * (ncols-1)/ncols can reach a span. */
            const int64_t k_first = wk->prev_col > -1 ? wk->prev_col : -1;
            const int64_t k_last = (int64_t)col - 1 < wk->ncols - 1 ? (int64_t)col - 1 : wk->ncols - 1;
            if (k_first <= k_last) {
                const double s = (p - wk->prev_p) / (w - wk->prev_w);
                const double q = wk->prev_p - s * wk->prev_w;
                for (int64_t k = k_first; k <= k_last; ++k) {
                    const int32_t r = nearest(s * (index_value(k) + 0.5) + q);
                    update_span(wk->spans, wk->ncols, &wk->pd, k, r);
                    update_span(wk->spans, wk->ncols, &wk->pd, k + 1, r);
                }
            }
        }
        update_span(wk->spans, wk->ncols, &wk->pd, col, row);
        if (col >= wk->ncols) {
            return 0;
        }
    }

    wk->prev_col = col;
    wk->prev_w = w;
    wk->prev_p = p;
    wk->visited = 1;
    return 1;
}

/* Samples are taken a run at a time where the trace dwells in one column. */
enum { RUN = 16 };

/* Row positions this far from row 0 round to ordinary rows: no NaN, no
 * INT32_MIN, and nearest() is monotonic on them. */
#define ROW_SAFE 1073741824.0

/* Visits the RUN samples from i on, provided they all fall into the column of
 * the previous sample, a column of the image, and have safe row positions.
 * Then none of them draws a segment or ends the trace, and their rows widen
 * the span as its extreme rows would: nearest() is monotonic, so those are
 * the rows of the extreme row positions. Returns 0, having changed nothing,
 * when the run does not qualify. */
static inline int visit_run(walk* wk, int64_t i)
{
    if (!wk->visited || wk->prev_col < 0 || wk->prev_col >= wk->ncols) {
        return 0;
    }
    /* Column positions are monotonic in i (in either direction), so if the
     * last sample of the run is in the previous sample's column, all are. */
    const double w_last = index_value(i + RUN - 1) * wk->f + wk->e;
    if (nearest(w_last) != wk->prev_col) {
        return 0;
    }
    const double* v = wk->values + i;
    double p_lo, p_hi;
#if defined(__SSE2__)
    const __m128d h = _mm_set1_pd(wk->h);
    const __m128d o = _mm_set1_pd(wk->o);
    const __m128d safe_hi = _mm_set1_pd(ROW_SAFE);
    const __m128d safe_lo = _mm_set1_pd(-ROW_SAFE);
    __m128d lo = safe_hi;
    __m128d hi = safe_lo;
    __m128d ok = _mm_cmpeq_pd(lo, lo);
    for (int j = 0; j < RUN; j += 2) {
        const __m128d p = _mm_add_pd(_mm_mul_pd(h, _mm_loadu_pd(v + j)), o);
        /* NaN fails both comparisons. */
        ok = _mm_and_pd(ok, _mm_and_pd(_mm_cmple_pd(p, safe_hi), _mm_cmpge_pd(p, safe_lo)));
        lo = _mm_min_pd(lo, p);
        hi = _mm_max_pd(hi, p);
    }
    if (_mm_movemask_pd(ok) != 3) {
        return 0;
    }
    lo = _mm_min_sd(lo, _mm_unpackhi_pd(lo, lo));
    hi = _mm_max_sd(hi, _mm_unpackhi_pd(hi, hi));
    p_lo = _mm_cvtsd_f64(lo);
    p_hi = _mm_cvtsd_f64(hi);
#else
    p_lo = ROW_SAFE;
    p_hi = -ROW_SAFE;
    for (int j = 0; j < RUN; ++j) {
        const double p = wk->h * v[j] + wk->o;
        if (!(p <= ROW_SAFE && p >= -ROW_SAFE)) {
            return 0;
        }
        p_lo = p < p_lo ? p : p_lo;
        p_hi = p > p_hi ? p : p_hi;
    }
#endif
    update_span(wk->spans, wk->ncols, &wk->pd, wk->prev_col, nearest(p_lo));
    update_span(wk->spans, wk->ncols, &wk->pd, wk->prev_col, nearest(p_hi));
    wk->prev_w = w_last;
    wk->prev_p = wk->h * v[RUN - 1] + wk->o;
    return 1;
}

/* Columns of the image are counted in groups this wide, row by row, so that
 * neighbouring cells are updated together. */
enum { FILL_GROUP = 16 };

/* Counts one hit in every cell of every span, clipped to the image. */
static void fill_spans(uint32_t* image, uint32_t width, uint32_t height, const densgrid_span* spans)
{
    const int64_t nrows = height;
    for (uint32_t c0 = 0; c0 < width; c0 += FILL_GROUP) {
        const uint32_t n = width - c0 < FILL_GROUP ? width - c0 : FILL_GROUP;
        /* Rows to count per column, top..bottom; top > bottom for none. */
        uint32_t top[FILL_GROUP];
        uint32_t bottom[FILL_GROUP];
        int64_t band_top = nrows;
        int64_t band_bottom = -1;
        for (uint32_t j = 0; j < FILL_GROUP; ++j) {
            top[j] = 1;
            bottom[j] = 0;
            if (j >= n) {
                continue;
            }
            const int64_t row_max = spans[c0 + j].row_max;
            const int64_t row_min = spans[c0 + j].row_min;
            /* Wholly below or wholly above the image (and empty spans). */
            if ((row_max >= nrows && row_min >= nrows) || (row_max < 0 && row_min < 0)) {
                continue;
            }
            const int64_t t = row_min > 0 ? row_min : 0;
            const int64_t b = row_max < nrows - 1 ? row_max : nrows - 1;
            top[j] = (uint32_t)t;
            bottom[j] = (uint32_t)b;
            band_top = t < band_top ? t : band_top;
            band_bottom = b > band_bottom ? b : band_bottom;
        }
        for (int64_t r = band_top; r <= band_bottom; ++r) {
            uint32_t* cells = image + (size_t)r * width + c0;
            const uint32_t ur = (uint32_t)r;
            if (n == FILL_GROUP) {
                for (uint32_t j = 0; j < FILL_GROUP; ++j) {
                    cells[j] += (uint32_t)((ur >= top[j]) & (ur <= bottom[j]) & (cells[j] < CELL_FULL));
                }
            } else {
                for (uint32_t j = 0; j < n; ++j) {
                    cells[j] += (uint32_t)((ur >= top[j]) & (ur <= bottom[j]) & (cells[j] < CELL_FULL));
                }
            }
        }
    }
}

int32_t plot(uint32_t* image, uint32_t width, uint32_t height, densgrid_span* spans,
             const double* x_range, const double* y_range, const double* values,
             uint32_t count, const double* sample_range)
{
    for (uint32_t c = 0; c < width; ++c) {
        spans[c].row_max = SPAN_EMPTY_MAX;
        spans[c].row_min = SPAN_EMPTY_MIN;
    }

    const double x0 = x_range[0];
    const double x1 = x_range[1];
    const double y0 = y_range[0];
    const double y1 = y_range[1];
    const double t0 = sample_range[0];
    const double t1 = sample_range[1];
    /* Formed in double so that width 0 or count 0 give -1, not 2^32 - 1. */
    const double last_col = (double)width - 1.0;
    const double last_row = (double)height - 1.0;
    const double last_sample = (double)count - 1.0;

    walk wk;
    wk.spans = spans;
    wk.ncols = width;
    wk.values = values;
    /* Column position of sample i: i*f + e. Row position of value v: h*v + o. */
    wk.f = (((t1 - t0) * last_col) / last_sample) / (x1 - x0);
    wk.e = ((t0 - x0) * last_col) / (x1 - x0);
    wk.h = -last_row / (y1 - y0);
    wk.o = (-wk.h) * y1;
    wk.prev_col = 0;
    wk.prev_w = 0.0;
    wk.prev_p = 0.0;
    wk.visited = 0;
    wk.pd.col = NO_COLUMN;
    wk.pd.row_max = 0;
    wk.pd.row_min = 0;

    /* Samples left of column -1 cannot touch the image nor, through their
     * segment, column 0: start at the sample nearest to column position -1. */
    int64_t i = nearest(-(1.0 + wk.e) / wk.f);
    if (i < 0) {
        i = 0;
    }

    /* Runs pay off only while a run of samples fits into one column. */
    const int try_runs = wk.f < 1.0 / RUN && wk.f > -1.0 / RUN;
    const int64_t n = count;
    int more = 1;
    while (more && i < n) {
        if (try_runs && n - i >= RUN && visit_run(&wk, i)) {
            i += RUN;
            continue;
        }
        /* Sample by sample up to the next run boundary. */
        const int64_t stop = n - i > RUN ? i + RUN : n;
        for (; i < stop; ++i) {
            if (!visit(&wk, i)) {
                more = 0;
                break;
            }
        }
    }
    merge_pending(spans, &wk.pd);

    fill_spans(image, width, height, spans);
    return 0;
}
