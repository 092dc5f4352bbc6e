/* densgrid: draws sampled traces into a 2-D hit-count (density) image.
 *
 * Each call of plot() draws one trace as a connected line and increments
 * every image cell the line passes through by one, at most once per call.
 * Many traces drawn into the same image give the density of the signal over
 * time and value.
 *
 * No state, no allocation, no I/O: calls on distinct images and span arrays
 * may run at the same time.
 */
#ifndef DENSGRID_H
#define DENSGRID_H

#include <stdint.h>

/* DENSGRID_API marks the exports; DENSGRID_CALL is their calling convention.
 * On Windows the DLL's export list is densgrid.def, and the functions are cdecl
 * (on 32-bit x86 the caller removes the arguments), also for callers whose
 * compiler defaults to another convention. */
#if defined(_WIN32)
#define DENSGRID_API
#define DENSGRID_CALL __cdecl
#elif defined(__GNUC__)
#define DENSGRID_API __attribute__((visibility("default")))
#define DENSGRID_CALL
#else
#define DENSGRID_API
#define DENSGRID_CALL
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Per-column record of the rows the line touched: row_max is the largest row
 * index, row_min the smallest. The span is empty while row_max < row_min. Rows
 * outside the image are kept as they are; they are clipped only when the image
 * is updated. */
typedef struct {
    int32_t row_max;
    int32_t row_min;
} densgrid_span;

/* Draw one trace into the image.
 *
 * image        width*height cells, row by row: cell (r, c) is
 *              image[r*width + c]. Row 0 is the top and shows y_range[1], row
 *              height-1 shows y_range[0]; column 0 shows x_range[0], column
 *              width-1 shows x_range[1]. Cells saturate at 0x7FFFFFFF; a cell
 *              already at or above that value is left unchanged.
 * spans        caller scratch of width records; on return it holds the span of
 *              every column for this trace.
 * x_range      (x0, x1), the horizontal range shown.
 * y_range      (y0, y1), the value range shown.
 * values       count sample values.
 * sample_range (t0, t1): sample 0 lies at t0, sample count-1 at t1.
 *
 * The caller keeps height >= 1, width < 2^31, count < 2^31 and
 * width*height < 2^32. Returns 0. */
DENSGRID_API int32_t DENSGRID_CALL plot(uint32_t* image, uint32_t width, uint32_t height,
                                        densgrid_span* spans, const double* x_range,
                                        const double* y_range, const double* values,
                                        uint32_t count, const double* sample_range);

#ifdef __cplusplus
}
#endif

#endif /* DENSGRID_H */
