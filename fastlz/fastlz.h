/*
 * FastLZ block codec.
 *
 * A block is self-describing: the top three bits of its first byte say
 * whether it was written at level 1 (short matches, distances up to 8 KB) or
 * level 2 (unbounded match lengths, distances up to 72 KB). The decompressor
 * reads that and needs no level argument.
 *
 * All functions are thread-safe (no shared mutable state) and never throw.
 * Compression uses about 64 KB of stack for its match table. The input and
 * output buffers must not overlap.
 */
#ifndef KUVO_FASTLZ_H
#define KUVO_FASTLZ_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Compresses `length` bytes from `input` into `output` and returns the number
 * of bytes written. Picks level 1 for inputs shorter than 65536 bytes and
 * level 2 otherwise. Every block ends with a literal run, never with a
 * match, so any FastLZ decompressor accepts it.
 *
 * Output buffer: at least 5% larger than the input and never smaller than 66
 * bytes. The exact worst case (incompressible input, written as literal runs
 * of one control byte per 32 bytes) is max(66, length + ceil(length / 32)).
 *
 * Returns 0 for length 0, and also (without writing anything) for a negative
 * length, a null buffer, or a length so large that the worst-case output size
 * would not fit in an int.
 */
int fastlz_compress(const void* input, int length, void* output);

/*
 * Same as fastlz_compress but with an explicit level, 1 or 2. Any other level
 * returns 0 without writing anything. Inputs shorter than 16 bytes are
 * stored as literal runs.
 */
int fastlz_compress_level(int level, const void* input, int length, void* output);

/*
 * Decompresses the block of `length` bytes at `input` into `output`, which
 * has room for `maxout` bytes. Returns the number of bytes written.
 *
 * Returns 0 if the block is malformed in any way: empty, unknown level bits,
 * an instruction cut off by the end of the input, a match reaching back
 * before the start of the output, or output that would exceed `maxout`.
 * The decompressor never reads outside [input, input + length) and never
 * writes outside [output, output + maxout), whatever the input. It may
 * however overwrite bytes of `output` past the returned count (up to
 * maxout) as scratch, and on failure the contents of `output` are
 * unspecified.
 */
int fastlz_decompress(const void* input, int length, void* output, int maxout);

#ifdef __cplusplus
}
#endif

#endif /* KUVO_FASTLZ_H */
