// Noise spectrum estimation: turns the noise-only segments of one frame into a NoiseEstimate.
//
// Each flagged segment's magnitude spectrum is smoothed by three passes of envelope-mean
// smoothing (the mean of the straight-line envelopes through its strict local maxima and
// through its strict local minima, both framed by bins 0 and H - 1). smoothedNoise is the mean
// of the smoothed spectra, meanNoise the mean of the raw ones, detailRatio their quotient.
//
// Preconditions: fftSize >= 4, every magnitude row holds fftSize/2 bins, and at least one
// noiseFlags entry equals 1 (the frame processor checks anyNoise); with none, the estimate is
// all zeros.
// Cost: per noise-only segment, three passes of one extrema scan (a flag sweep in vector
// registers, then the flagged bins listed eight at a time), two interpolation sweeps (chunks of
// eight bins in vector registers, one double division per bin) and one averaging sweep over H
// bins; O(g H) time, O(H) working memory for g noise segments, allocated once per call.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "engine/noise_engine.h"
#include "engine/vector_clones.h"

namespace hushmark {

namespace {

constexpr int kSmoothingPasses = 3;

// The envelopes are written in chunks of bins: short ones on the raw spectrum, whose extrema lie
// about five bins apart, long ones on the smoother spectra of the later passes, whose extrema
// lie 15 to 40 bins apart. An envelope row has room for one long chunk's overrun past its last
// bin.
constexpr std::int32_t kShortChunk = 8;
constexpr std::int32_t kLongChunk = 16;

// Extrema are gathered into the lists eight bins at a time: a block's eight flags (bytes of 0
// or 1) packed into the bits of one byte select a row of kSetBits, the positions of the set bits
// in ascending order, and the row plus the block's first bin is stored at the list's end as
// eight entries, of which the count of set bits are kept (the rest are overwritten by the next
// block or lie in the room past the list). No branch depends on the data.
constexpr std::int32_t kBlock = 8;

struct SetBitTable {
    std::int32_t positions[256][kBlock];  // int32, like the lists: one vector add and store per block
    std::uint8_t count[256];
};

constexpr SetBitTable makeSetBitTable() {
    SetBitTable table{};
    for (int mask = 0; mask < 256; ++mask) {
        int n = 0;
        for (int bit = 0; bit < kBlock; ++bit) {
            if ((mask >> bit) & 1) table.positions[mask][n++] = bit;
        }
        table.count[mask] = static_cast<std::uint8_t>(n);
    }
    return table;
}

constexpr SetBitTable kSetBits = makeSetBitTable();

// Eight bytes, each 0 or 1, packed into one byte: byte i of the little-endian word becomes bit
// i. In the product, byte i times byte 7 - i of the constant (2^i) lands on bit 56 + i; every
// other product term lands on its own bit below 56 or beyond 63, so no carry reaches the top.
inline std::uint32_t packFlags(const std::uint8_t* flags) {
    std::uint64_t word;
    std::memcpy(&word, flags, sizeof word);
    return static_cast<std::uint32_t>((word * 0x0102040810204080ull) >> 56);
}

// The extrema lists of one scan: ascending points framed by bins 0 and H - 1, in uninitialised
// storage with room for every bin, the two ends and one block's overrun; and the flags of the
// interior bins, with one block of zero flags past them.
// Views of the workspace's extrema buffers, made large enough for half bins.
struct ExtremaScratch {
    ExtremaScratch(FrameWorkspace& workspace, std::size_t half) {
        workspace.maxima.resize(half + 2 + kBlock);
        workspace.minima.resize(half + 2 + kBlock);
        workspace.maximumFlags.resize(half + kBlock);
        workspace.minimumFlags.resize(half + kBlock);
        maxima = workspace.maxima.data();
        minima = workspace.minima.data();
        maximumFlags = workspace.maximumFlags.data();
        minimumFlags = workspace.minimumFlags.data();
    }

    std::int32_t* maxima;
    std::int32_t* minima;
    std::uint8_t* maximumFlags;  // [k] = 1 when bin k is a strict interior maximum
    std::uint8_t* minimumFlags;
    std::size_t maximaCount = 0;
    std::size_t minimaCount = 0;
};

// maximumFlags[k], minimumFlags[k] for the interior bins 1 <= k <= half - 2 (half >= 3). Strict
// on both sides: a bin equal to a neighbour (a plateau) is neither. A bin cannot be both
// (left < centre and left > centre exclude each other).
HUSHMARK_VECTOR_CLONES void findExtremaFlags(const float* __restrict values, std::int32_t half,
                                        std::uint8_t* __restrict maximumFlags,
                                        std::uint8_t* __restrict minimumFlags) {
    for (std::int32_t k = 1; k + 1 < half; ++k) {
        const float left = values[k - 1];
        const float centre = values[k];
        const float right = values[k + 1];
        maximumFlags[k] = static_cast<std::uint8_t>((left < centre) & (right < centre));
        minimumFlags[k] = static_cast<std::uint8_t>((left > centre) & (right > centre));
    }
}

// Appends the bins k0 .. last whose flag is 1 to list (which has room for one block past its
// final length), in ascending order; flags past last are 0 for one block. Returns the new count.
HUSHMARK_VECTOR_CLONES std::size_t gatherFlagged(const std::uint8_t* __restrict flags, std::int32_t k0,
                                                 std::int32_t last, std::int32_t* __restrict list, std::size_t count) {
    for (std::int32_t k = k0; k <= last; k += kBlock) {
        const std::uint32_t mask = packFlags(flags + k);
        std::int32_t* const out = list + count;
        for (std::int32_t j = 0; j < kBlock; ++j) out[j] = k + kSetBits.positions[mask][j];
        count += kSetBits.count[mask];
    }
    return count;
}

// Scans values[0 .. half - 1] for strict interior extrema into scratch (made for at least
// max(half, 0) bins): both lists start at bin 0, hold the interior extrema in ascending order
// and end at bin half - 1.
void findExtremaLists(const float* values, std::int32_t half, ExtremaScratch& scratch) {
    std::int32_t* const maxima = scratch.maxima;
    std::int32_t* const minima = scratch.minima;
    std::size_t maximaCount = 1;
    std::size_t minimaCount = 1;
    maxima[0] = 0;
    minima[0] = 0;
    if (half >= 3) {
        const std::int32_t last = half - 2;  // the last interior bin
        std::uint8_t* const maximumFlags = scratch.maximumFlags;
        std::uint8_t* const minimumFlags = scratch.minimumFlags;
        findExtremaFlags(values, half, maximumFlags, minimumFlags);
        std::memset(maximumFlags + last + 1, 0, kBlock);
        std::memset(minimumFlags + last + 1, 0, kBlock);
        maximaCount = gatherFlagged(maximumFlags, 1, last, maxima, maximaCount);
        minimaCount = gatherFlagged(minimumFlags, 1, last, minima, minimaCount);
    }
    maxima[maximaCount++] = half - 1;
    minima[minimaCount++] = half - 1;
    scratch.maximaCount = maximaCount;
    scratch.minimaCount = minimaCount;
}

// env := the straight-line envelope of w[0 .. H - 1] through the count ascending points, which
// start at 0 and end at H - 1 (count >= 2): w itself at the points, and between two points
// pa < u < pb the interpolation (u - pa) (w[pb] - w[pa]) / (pb - pa) + w[pa], formed in double
// and stored as float. env has room for H + kChunk - 1 floats.
//
// Each interval is written in whole chunks of kChunk bins from pa on, whatever its length, so
// the chunk runs in vector registers and the number of chunks rarely changes from one interval
// to the next (extrema of noise lie a few bins apart, and short, unpredictable loops cost more
// than the arithmetic). A chunk's bins at and past pb are overwritten by the next interval,
// which starts there, or past H - 1 lie in the room; bin pa, where the formula would give
// 0 * slope + w[pa] (+0 for a w[pa] of -0, NaN for an infinite slope), gets w[pa] itself
// afterwards. Every bin below pb gets the same double operations in the same order as a loop
// over its interval's bins.
template <std::int32_t kChunk>
[[gnu::always_inline]] inline void buildEnvelopeInChunks(const float* __restrict w,
                                                         const std::int32_t* __restrict points, std::size_t count,
                                                         float* __restrict env) {
    for (std::size_t a = 0; a + 1 < count; ++a) {
        const std::int32_t pa = points[a];
        const std::int32_t pb = points[a + 1];
        const float pointValue = w[pa];
        const double wa = pointValue;
        const double slopeNumerator = static_cast<double>(w[pb]) - wa;
        const double width = static_cast<double>(pb - pa);
        for (std::int32_t base = pa; base < pb; base += kChunk) {
            float* const out = env + base;
            // u - pa = offset + j, a small integer, so the double sum is exact: the same double
            // as converting u - pa (and it fills a vector register with one broadcast and one add).
            const double offset = static_cast<double>(base - pa);
            for (std::int32_t j = 0; j < kChunk; ++j) {
                const double distance = offset + static_cast<double>(j);
                out[j] = static_cast<float>(distance * slopeNumerator / width + wa);
            }
        }
        env[pa] = pointValue;
    }
    env[points[count - 1]] = w[points[count - 1]];
}

HUSHMARK_VECTOR_CLONES void buildEnvelopeShortChunks(const float* __restrict w, const std::int32_t* __restrict points,
                                                     std::size_t count, float* __restrict env) {
    buildEnvelopeInChunks<kShortChunk>(w, points, count, env);
}

HUSHMARK_VECTOR_CLONES void buildEnvelopeLongChunks(const float* __restrict w, const std::int32_t* __restrict points,
                                                    std::size_t count, float* __restrict env) {
    buildEnvelopeInChunks<kLongChunk>(w, points, count, env);
}

// env := the envelope, in the chunks that suit the pass (0 for the raw spectrum).
void buildEnvelope(int pass, const float* w, const std::int32_t* points, std::size_t count, float* env) {
    if (pass == 0) {
        buildEnvelopeShortChunks(w, points, count, env);
    } else {
        buildEnvelopeLongChunks(w, points, count, env);
    }
}

// sum[k] = sum[k] + row[k] / count.
HUSHMARK_VECTOR_CLONES void estimateNoiseAddMean(const float* __restrict row, std::size_t half, float count,
                                                 float* __restrict sum) {
    for (std::size_t k = 0; k < half; ++k) sum[k] += row[k] / count;
}

// work[k] = (upper[k] + lower[k]) * 0.5, the envelope mean.
HUSHMARK_VECTOR_CLONES void estimateNoiseEnvelopeMean(const float* __restrict upper, const float* __restrict lower,
                                                      std::size_t half, float* __restrict work) {
    for (std::size_t k = 0; k < half; ++k) work[k] = (upper[k] + lower[k]) * 0.5f;
}

// sum[k] = sum[k] + row[k].
HUSHMARK_VECTOR_CLONES void estimateNoiseAddRow(const float* __restrict row, std::size_t half,
                                                float* __restrict sum) {
    for (std::size_t k = 0; k < half; ++k) sum[k] += row[k];
}

}  // namespace

ExtremaLists NoiseEngine::findExtrema(std::span<const float> values, std::int32_t fftSize) const {
    const std::int32_t half = fftSize / 2;
    FrameWorkspace workspace;
    ExtremaScratch scratch(workspace, static_cast<std::size_t>(std::max(half, 0)));
    findExtremaLists(values.data(), half, scratch);
    ExtremaLists lists;
    lists.maxima.assign(scratch.maxima, scratch.maxima + scratch.maximaCount);
    lists.minima.assign(scratch.minima, scratch.minima + scratch.minimaCount);
    return lists;
}

NoiseEstimate NoiseEngine::estimateNoise(const SegmentSpectra& spectra) const {
    NoiseEstimate estimate;
    FrameWorkspace workspace;
    estimateNoise(spectra, estimate, workspace);
    return estimate;
}

void NoiseEngine::estimateNoise(const SegmentSpectra& spectra, NoiseEstimate& estimate,
                                FrameWorkspace& workspace) const {
    const std::size_t half = static_cast<std::size_t>(spectra.fftSize / 2);
    std::int32_t noiseCount = 0;
    for (std::int32_t s = 0; s < spectra.segmentCount; ++s) {
        if (spectra.noiseFlags[static_cast<std::size_t>(s)] == 1) {
            ++noiseCount;
        }
    }

    estimate.smoothedNoise.assign(half, 0.0f);
    estimate.detailRatio.assign(half, 0.0f);
    estimate.meanNoise.assign(half, 0.0f);
    if (noiseCount == 0) {
        return;
    }
    const float count = static_cast<float>(noiseCount);

    // The smoothed rows are summed as they are produced, in ascending segment order: the same
    // float sums as keeping all g rows and adding them afterwards, in O(H) memory. The first
    // pass reads the row itself; the buffers are allocated once for all segments and passes.
    std::vector<float>& smoothedSum = workspace.smoothedSum;
    std::vector<float>& work = workspace.smoothing;
    std::vector<float>& upper = workspace.upper;
    std::vector<float>& lower = workspace.lower;
    smoothedSum.assign(half, 0.0f);
    // Zeroed as fresh buffers would be: the envelopes' chunks reach into their padding.
    work.assign(half, 0.0f);
    upper.assign(half + kLongChunk - 1, 0.0f);
    lower.assign(half + kLongChunk - 1, 0.0f);
    ExtremaScratch scratch(workspace, half);
    for (std::int32_t s = 0; s < spectra.segmentCount; ++s) {
        if (spectra.noiseFlags[static_cast<std::size_t>(s)] != 1) {
            continue;
        }
        const std::span<const float> row = spectra.magnitudes[s];
        estimateNoiseAddMean(row.data(), half, count, estimate.meanNoise.data());
        const float* input = row.data();
        for (int pass = 0; pass < kSmoothingPasses; ++pass) {
            findExtremaLists(input, static_cast<std::int32_t>(half), scratch);
            buildEnvelope(pass, input, scratch.maxima, scratch.maximaCount, upper.data());
            buildEnvelope(pass, input, scratch.minima, scratch.minimaCount, lower.data());
            estimateNoiseEnvelopeMean(upper.data(), lower.data(), half, work.data());
            input = work.data();
        }
        estimateNoiseAddRow(work.data(), half, smoothedSum.data());
    }

    for (std::size_t k = 0; k < half; ++k) {
        estimate.smoothedNoise[k] = smoothedSum[k] / count;
        // Where smoothedNoise is 0 (every noise segment silent at and around this bin, e.g.
        // digital silence or band-limited noise) the ratio is 0/0 or x/0, and where it is tiny
        // the quotient can overflow. Nothing is known about the noise's detail there, so a
        // quotient that is not finite is stored as 0: such a bin subtracts nothing.
        const float ratio = estimate.meanNoise[k] / estimate.smoothedNoise[k];
        estimate.detailRatio[k] = std::isfinite(ratio) ? ratio : 0.0f;
    }
}

}  // namespace hushmark
