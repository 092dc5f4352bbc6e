/* pe_loader32: runs the 32-bit Windows DLLs sigfilt32.dll and densgrid32.dll
 * inside a 32-bit x86 Linux process, so that lib_cases can check their
 * results without a 32-bit Windows or wine (the build runs it under
 * qemu-i386).
 *
 * Linked with lib_cases.c, it defines EEMA, HPF and plot as calls into the
 * DLLs named by the environment variables TSN_SIGFILT_DLL and
 * TSN_DENSGRID_DLL, which it loads before main() runs. The loader knows just
 * enough of the PE format for these DLLs: it maps the sections, applies the
 * base relocations, calls the entry point for DLL_PROCESS_ATTACH and looks the
 * exports up by name. A DLL that imports anything is refused: these two link
 * no other DLL, so nothing of Windows has to be provided.
 *
 * The exports are cdecl, which on 32-bit x86 is the System V i386 convention
 * for these signatures (arguments on the stack, the caller removes them,
 * pointer and int32 results in eax), so they are called through ordinary
 * function pointers. The entry point is stdcall. */
#define _DEFAULT_SOURCE /* MAP_ANONYMOUS */

#include "densgrid.h"
#include "sigfilt.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#if !defined(__i386__)
#error "pe_loader32 is built for 32-bit x86 only"
#endif

static void die(const char* path, const char* what)
{
    fprintf(stderr, "pe_loader32: %s: %s\n", path, what);
    exit(2);
}

static uint16_t u16(const uint8_t* p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

static uint32_t u32(const uint8_t* p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

static uint8_t* read_file(const char* path, size_t* size)
{
    FILE* f = fopen(path, "rb");
    if (!f) {
        die(path, "cannot open");
    }
    uint8_t* data = NULL;
    size_t used = 0;
    size_t cap = 0;
    for (;;) {
        if (used == cap) {
            cap = cap ? 2 * cap : 65536;
            data = realloc(data, cap);
            if (!data) {
                die(path, "out of memory");
            }
        }
        const size_t got = fread(data + used, 1, cap - used, f);
        if (got == 0) {
            break;
        }
        used += got;
    }
    fclose(f);
    *size = used;
    return data;
}

/* A mapped image and what the loader needs of its headers. */
typedef struct {
    const char* path;
    uint8_t* base;
    uint32_t size;
    uint32_t export_rva, export_size;
} image;

/* The bytes [rva, rva + n) of the image, checked to lie inside it. */
static uint8_t* at(const image* im, uint32_t rva, uint32_t n)
{
    if (rva > im->size || n > im->size - rva) {
        die(im->path, "reference outside the image");
    }
    return im->base + rva;
}

typedef int(__attribute__((stdcall)) * dll_entry)(void* instance, uint32_t reason, void* reserved);

static image load_dll(const char* path)
{
    size_t file_size = 0;
    uint8_t* file = read_file(path, &file_size);
    if (file_size < 0x40 || u16(file) != 0x5A4D) {
        die(path, "not an MZ executable");
    }
    const uint32_t pe = u32(file + 0x3C);
    if (pe > file_size - 24 || memcmp(file + pe, "PE\0\0", 4) != 0) {
        die(path, "no PE header");
    }
    const uint8_t* coff = file + pe + 4;
    if (u16(coff) != 0x014C) {
        die(path, "machine is not i386");
    }
    const uint16_t nsections = u16(coff + 2);
    const uint16_t opt_size = u16(coff + 16);
    const uint8_t* opt = coff + 20;
    if ((size_t)(opt - file) + opt_size > file_size || opt_size < 96 + 8 * 16 || u16(opt) != 0x010B) {
        die(path, "no PE32 optional header");
    }
    const uint32_t entry_rva = u32(opt + 16);
    const uint32_t image_base = u32(opt + 28);
    const uint32_t image_size = u32(opt + 56);
    const uint32_t headers_size = u32(opt + 60);
    const uint8_t* dirs = opt + 96; /* data directories: rva, size */

    image im = {path, NULL, image_size, u32(dirs + 0), u32(dirs + 4)};
    void* mem = mmap(NULL, image_size, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    if (mem == MAP_FAILED) {
        die(path, "cannot map the image");
    }
    im.base = mem;
    if (headers_size > file_size || headers_size > image_size) {
        die(path, "bad header size");
    }
    memcpy(im.base, file, headers_size);

    const uint8_t* sec = opt + opt_size;
    for (uint16_t s = 0; s < nsections; ++s, sec += 40) {
        if ((size_t)(sec + 40 - file) > file_size) {
            die(path, "section table outside the file");
        }
        const uint32_t vsize = u32(sec + 8);
        const uint32_t rva = u32(sec + 12);
        uint32_t raw_size = u32(sec + 16);
        const uint32_t raw_at = u32(sec + 20);
        if (raw_size > vsize && vsize != 0) {
            raw_size = vsize;
        }
        if (raw_at > file_size || raw_size > file_size - raw_at) {
            die(path, "section data outside the file");
        }
        memcpy(at(&im, rva, raw_size), file + raw_at, raw_size);
    }

    /* The import directory, if there is one, must hold only its terminating
     * all-zero descriptor (20 bytes). */
    const uint32_t import_rva = u32(dirs + 8 * 1);
    if (u32(dirs + 8 * 1 + 4) != 0 && u32(at(&im, import_rva, 20) + 12) != 0) {
        die(path, "imports from other DLLs, which this loader does not provide");
    }

    /* Base relocations: the image does not sit at its preferred base. */
    const uint32_t delta = (uint32_t)(uintptr_t)im.base - image_base;
    const uint32_t reloc_rva = u32(dirs + 8 * 5);
    const uint32_t reloc_size = u32(dirs + 8 * 5 + 4);
    for (uint32_t off = 0; off + 8 <= reloc_size;) {
        const uint8_t* block = at(&im, reloc_rva + off, 8);
        const uint32_t page = u32(block);
        const uint32_t block_size = u32(block + 4);
        if (block_size < 8 || block_size > reloc_size - off) {
            die(path, "bad relocation block");
        }
        const uint8_t* entries = at(&im, reloc_rva + off + 8, block_size - 8);
        for (uint32_t k = 0; k + 2 <= block_size - 8; k += 2) {
            const uint16_t e = u16(entries + k);
            const unsigned type = e >> 12;
            if (type == 0) { /* IMAGE_REL_BASED_ABSOLUTE: padding */
                continue;
            }
            if (type != 3) { /* IMAGE_REL_BASED_HIGHLOW */
                die(path, "relocation type other than HIGHLOW");
            }
            uint8_t* p = at(&im, page + (e & 0xFFFu), 4);
            const uint32_t v = u32(p) + delta;
            memcpy(p, &v, 4);
        }
        off += block_size;
    }
    free(file);

    if (entry_rva != 0) {
        dll_entry entry = (dll_entry)(uintptr_t)at(&im, entry_rva, 1);
        if (!entry(im.base, 1 /* DLL_PROCESS_ATTACH */, NULL)) {
            die(path, "the entry point refused DLL_PROCESS_ATTACH");
        }
    }
    return im;
}

static void* export_of(const image* im, const char* name)
{
    const uint8_t* dir = at(im, im->export_rva, 40);
    const uint32_t nfunctions = u32(dir + 20);
    const uint32_t nnames = u32(dir + 24);
    const uint8_t* functions = at(im, u32(dir + 28), 4 * nfunctions);
    const uint8_t* names = at(im, u32(dir + 32), 4 * nnames);
    const uint8_t* ordinals = at(im, u32(dir + 36), 2 * nnames);
    for (uint32_t k = 0; k < nnames; ++k) {
        const char* n = (const char*)at(im, u32(names + 4 * k), 1);
        if (strcmp(n, name) == 0) {
            const uint16_t ordinal = u16(ordinals + 2 * k);
            if (ordinal >= nfunctions) {
                die(im->path, "bad export ordinal");
            }
            return at(im, u32(functions + 4 * ordinal), 1);
        }
    }
    fprintf(stderr, "pe_loader32: %s: no export %s\n", im->path, name);
    exit(2);
}

typedef double* (*filter_fn)(uint32_t, double*, double, double, double);
typedef int32_t (*plot_fn)(uint32_t*, uint32_t, uint32_t, densgrid_span*, const double*,
                           const double*, const double*, uint32_t, const double*);

static filter_fn dll_eema;
static filter_fn dll_hpf;
static plot_fn dll_plot;

static const char* env_path(const char* name)
{
    const char* p = getenv(name);
    if (!p || !*p) {
        fprintf(stderr, "pe_loader32: set %s to the DLL's path\n", name);
        exit(2);
    }
    return p;
}

__attribute__((constructor)) static void load_dlls(void)
{
    const image sigfilt = load_dll(env_path("TSN_SIGFILT_DLL"));
    const image densgrid = load_dll(env_path("TSN_DENSGRID_DLL"));
    dll_eema = (filter_fn)(uintptr_t)export_of(&sigfilt, "EEMA");
    dll_hpf = (filter_fn)(uintptr_t)export_of(&sigfilt, "HPF");
    dll_plot = (plot_fn)(uintptr_t)export_of(&densgrid, "plot");
}

double* EEMA(uint32_t n, double* x, double a, double b, double ini)
{
    return dll_eema(n, x, a, b, ini);
}

double* HPF(uint32_t n, double* x, double a, double b, double ini)
{
    return dll_hpf(n, x, a, b, ini);
}

int32_t plot(uint32_t* image_cells, uint32_t width, uint32_t height, densgrid_span* spans,
             const double* x_range, const double* y_range, const double* values, uint32_t count,
             const double* sample_range)
{
    return dll_plot(image_cells, width, height, spans, x_range, y_range, values, count, sample_range);
}
