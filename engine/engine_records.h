// The plain records that travel through the noise-reduction engine.
//
// Every record owns its storage: rows of spectra and segments live in a RowTable (one flat
// buffer, std::span rows), half spectra in std::vector. Handing a buffer over is a move;
// a buffer "released at replacement" is simply assigned over.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace hushmark {

// A table of rowCount rows of columnCount floats, stored in one zero-initialised buffer.
class RowTable {
public:
    RowTable() = default;
    RowTable(std::int32_t rowCount, std::int32_t columnCount)
        : data_(static_cast<std::size_t>(rowCount) * static_cast<std::size_t>(columnCount), 0.0f),
          rows_(rowCount),
          columns_(columnCount) {}

    // The shape of RowTable(rowCount, columnCount), zeroed, in the storage the table already has
    // where it is large enough.
    void reshape(std::int32_t rowCount, std::int32_t columnCount) {
        data_.assign(static_cast<std::size_t>(rowCount) * static_cast<std::size_t>(columnCount), 0.0f);
        rows_ = rowCount;
        columns_ = columnCount;
    }

    // The shape of RowTable(rowCount, columnCount) for a caller that writes every element: the
    // storage keeps what it held (only elements beyond its old size are zeroed), so nothing is
    // rewritten twice.
    void reshapeForOverwrite(std::int32_t rowCount, std::int32_t columnCount) {
        data_.resize(static_cast<std::size_t>(rowCount) * static_cast<std::size_t>(columnCount));
        rows_ = rowCount;
        columns_ = columnCount;
    }

    std::int32_t rows() const { return rows_; }
    std::int32_t columns() const { return columns_; }
    bool empty() const { return rows_ == 0; }

    std::span<float> operator[](std::int32_t row) {
        return {data_.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_),
                static_cast<std::size_t>(columns_)};
    }
    std::span<const float> operator[](std::int32_t row) const {
        return {data_.data() + static_cast<std::size_t>(row) * static_cast<std::size_t>(columns_),
                static_cast<std::size_t>(columns_)};
    }

private:
    std::vector<float> data_;
    std::int32_t rows_ = 0;
    std::int32_t columns_ = 0;
};

// The overlapping segments of one frame (or the processed segments on their way back).
struct SegmentSet {
    RowTable segments;              // segmentCount rows of segmentLength samples
    std::int32_t segmentLength = 0;
    std::int32_t segmentCount = 0;
};

// Magnitude and phase spectra of every segment of a frame, with the detector's verdict.
struct SegmentSpectra {
    RowTable magnitudes;                 // segmentCount rows of fftSize/2 bins: |X_i[k]|
    RowTable phases;                     // segmentCount rows of fftSize/2 bins: atan2(Im, Re)
    std::vector<std::int32_t> noiseFlags;  // 1 = segment holds noise only
    std::int32_t anyNoise = 0;           // 1 if some noiseFlags entry is 1
    std::int32_t segmentCount = 0;
    std::int32_t segmentLength = 0;
    std::int32_t fftSize = 0;            // transform length N (twice the next power of two >= L)
};

// The noise spectra estimated from the noise-only segments of one frame (fftSize/2 bins each).
struct NoiseEstimate {
    std::vector<float> smoothedNoise;  // mean of the envelope-smoothed noise spectra
    std::vector<float> detailRatio;    // meanNoise / smoothedNoise, per bin
    std::vector<float> meanNoise;      // mean of the raw noise magnitude spectra
};

// Interior strict local extrema of a half spectrum, framed by bins 0 and H - 1.
// (The lists' sizes are their counts.)
struct ExtremaLists {
    std::vector<std::int32_t> maxima;
    std::vector<std::int32_t> minima;
};

// Band boundaries as fractions of the sample rate: 50 Hz, 8 kHz and 16 kHz over fs.
struct BandEdges {
    std::array<float, 3> edges{};
};

// Caps of the over-subtraction factor per band; row 0 for frames without a noise-only
// segment, row 1 for frames with one.
struct BandShapeTable {
    std::array<std::array<float, 4>, 2> rows{};
};

// The band table: the one definition of the bands and their caps, for the run and for every
// test, benchmark and fuzzer that cleans audio the way the run does.
//
// The band boundaries in Hz: below 50 Hz (hum), 50 Hz to 8 kHz, 8 to 16 kHz, 16 kHz and above.
inline constexpr std::array<double, 3> kBandEdgeFrequencies{50.0, 8000.0, 16000.0};

// The boundaries at a sample rate: each quotient frequency / sampleRate formed in double and
// stored as a float.
constexpr BandEdges bandEdgesAt(double sampleRate) {
    BandEdges result;
    for (std::size_t b = 0; b < kBandEdgeFrequencies.size(); ++b) {
        result.edges[b] = static_cast<float>(kBandEdgeFrequencies[b] / sampleRate);
    }
    return result;
}

// Caps per band (below 50 Hz, to 8 kHz, to 16 kHz, above): row 0 for a frame without a
// noise-only segment, row 1 for a frame with one.
inline constexpr BandShapeTable kBandShapes{{{{3.0f, 2.0f, 2.0f, 4.0f}, {3.0f, 2.0f, 3.0f, 5.0f}}}};

// The per-frame state that goes into the frame processor and comes back from it.
struct ChannelNoiseState {
    std::vector<float> samples;    // input samples; after processing, the cleaned frame
    std::int32_t status = 0;       // 0 pending, 1 processed, 2 deferred (set by the frame processor)
    std::int32_t profileValid = 0; // 1 when profile holds the channel's noise profile
    std::vector<float> profile;    // the channel's blended noise magnitude spectrum
    // The frame's spectra, as in SegmentSpectra.
    RowTable magnitudes;
    RowTable phases;
    std::vector<std::int32_t> noiseFlags;
    std::int32_t anyNoise = 0;
    std::int32_t segmentCount = 0;
    std::int32_t segmentLength = 0;
    std::int32_t fftSize = 0;
    // The noise estimate in use for this frame, as in NoiseEstimate.
    std::vector<float> smoothedNoise;
    std::vector<float> detailRatio;
    std::vector<float> meanNoise;
};

// Working memory of the frame processor that lives from one frame to the next: with one per run
// (or per channel), the run's steady state allocates nothing per frame, since every buffer keeps
// the capacity its largest frame needed. No stage reads what it has not written in the same call,
// so what a buffer held before does not matter.
struct FrameWorkspace {
    std::vector<float> transform;     // one segment's transform
    SegmentSet attenuated;            // the segments after attenuation, in time
    std::vector<float> reconstructed; // the cleaned frame
    // Noise estimation: sums, one smoothed row, the envelopes and the extrema lists and flags.
    std::vector<float> smoothedSum;
    std::vector<float> smoothing;
    std::vector<float> upper;
    std::vector<float> lower;
    std::vector<std::int32_t> maxima;
    std::vector<std::int32_t> minima;
    std::vector<std::uint8_t> maximumFlags;
    std::vector<std::uint8_t> minimumFlags;
    // Attenuation: the band cap of every bin, one segment's attenuated magnitudes.
    std::vector<float> binCap;
    std::vector<float> amplitudes;
    // Detection: per-segment figures, the candidates, the reference spectrum, blocks of terms
    // and of powers.
    std::vector<float> detectionMeans;
    std::vector<float> detectionExcess;
    std::vector<float> detectionOccupancy;
    std::vector<float> detectionFlatness;
    std::vector<std::int32_t> detectionNotAbove;
    std::vector<std::int32_t> detectionCandidates;
    std::vector<float> detectionReference;
    std::vector<float> detectionTerms;
    std::vector<double> detectionPowers;
};

// Frame states.
inline constexpr std::int32_t kFramePending = 0;
inline constexpr std::int32_t kFrameProcessed = 1;
inline constexpr std::int32_t kFrameDeferred = 2;

}  // namespace hushmark
