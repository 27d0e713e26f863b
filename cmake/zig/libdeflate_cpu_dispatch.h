/* Force-included into libdeflate's sources by scripts/build-zig.sh.
 *
 * libdeflate picks its fastest code for the processor at run time (CRC-32 with PCLMUL, inflate
 * with BMI2, Adler-32 with AVX2, and their ARM counterparts), compiling each variant with a
 * 'target' attribute, but only where __has_builtin says the variant's intrinsics exist. zig's
 * clang answers that by the baseline processor of the target, which has none of them, so every
 * variant would be left out and the portable code would always run (saving a workbook then
 * takes 1.4 times as long). The intrinsics do exist inside functions compiled for their
 * feature, which is how libdeflate uses them, so every builtin is reported present.
 *
 * x86 only: libdeflate's ARM variants need more than this (its ARM code inlines intrinsics into
 * functions compiled without their feature, which clang refuses), so the Linux arm64 build keeps
 * the portable CRC-32 and inflate; macOS on Apple silicon has the features in its baseline. */
#if defined(__x86_64__) || defined(__i386__)
#define __has_builtin(builtin) 1
#endif
