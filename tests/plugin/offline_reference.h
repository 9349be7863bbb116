// Test oracle for the offline run: the whole job computed the plain way, straight from the
// description of the run (every frame of every channel kept until the end, frames handed to the
// engine in the documented order, deferred frames handed back with copies of the previous
// frame's profile and estimate, then the cross-fade assembly written out position by position).
// It shares no code with the plug-in's run except the engine, so the run's reading, its early
// release of frames and its folding into the assembled channel are checked against it sample
// for sample.
//
// Also the test signals: steady white noise (no segment stands out, so the detector finds no
// noise-only segment), and speech-like bursts of harmonic tones with quiet noise in between
// (the gaps are noise-only segments).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <span>
#include <vector>

#include "engine/noise_engine.h"

namespace hushmark::testing {

struct ReferenceParameters {
    std::int32_t frameLength = 96000;
    std::int32_t segmentLength = 4800;
    std::int32_t segmentOverlap = 1600;
    float threshold = 5.0f;
    double sampleRate = 48000.0;
};

// What the plain run found in one channel, frame by frame: the analysis the effect reports.
struct ReferenceFrame {
    std::vector<std::int32_t> flags;  // the frame's noise flags from its first analysis
    bool waited = false;              // deferred at its first pass
    bool uncleaned = false;           // still deferred at the end
    std::int32_t segmentCount = 0;
};
struct ReferenceAnalysis {
    std::vector<ReferenceFrame> frames;
    std::vector<float> profile;  // the final profile (fftSize / 2 bins), empty when there was none
    std::int32_t fftSize = 0;
};

inline std::vector<std::vector<float>> referenceRun(const std::vector<std::vector<float>>& input,
                                                    const ReferenceParameters& p,
                                                    std::vector<ReferenceAnalysis>* analysis = nullptr) {
    constexpr std::int32_t C = 960;
    const NoiseEngine engine;
    const auto T = static_cast<std::int32_t>(input.front().size());
    const std::int32_t F = std::min(p.frameLength, T);
    const std::int32_t K = T <= F ? 1 : 1 + (T - F + (F - C) - 1) / (F - C);
    const BandEdges edges = hushmark::bandEdgesAt(p.sampleRate);
    const BandShapeTable& shapes = hushmark::kBandShapes;
    std::vector<std::vector<float>> output;
    for (const auto& channel : input) {
        struct Record {
            ChannelNoiseState state;
            std::int32_t sampleCount = 0;
        };
        std::vector<Record> records(static_cast<std::size_t>(K));
        ReferenceAnalysis found;
        auto process = [&](Record& r) {
            r.state = engine.processFrame(std::move(r.state), r.sampleCount, edges, shapes, p.segmentLength,
                                          p.segmentOverlap, p.threshold);
        };
        for (std::int32_t k = 0; k < K; ++k) {
            Record& r = records[static_cast<std::size_t>(k)];
            const std::int32_t start = k * (F - C);
            r.sampleCount = std::min(F, T - start);
            r.state.samples.assign(channel.begin() + start, channel.begin() + start + r.sampleCount);
            if (k > 0) {
                const Record& prev = records[static_cast<std::size_t>(k - 1)];
                r.state.profileValid = prev.state.profileValid;
                if (prev.state.profileValid == 1) {
                    const std::int32_t h = prev.state.fftSize / 2;
                    // Copies of exactly H floats: the frame processor takes a profile of any
                    // other length for none.
                    auto copyFrom = [&](ChannelNoiseState& to) {
                        to.profile.assign(prev.state.profile.begin(), prev.state.profile.begin() + h);
                        to.smoothedNoise.assign(prev.state.smoothedNoise.begin(), prev.state.smoothedNoise.begin() + h);
                        to.detailRatio.assign(prev.state.detailRatio.begin(), prev.state.detailRatio.begin() + h);
                        to.meanNoise.assign(prev.state.meanNoise.begin(), prev.state.meanNoise.begin() + h);
                    };
                    copyFrom(r.state);
                    for (std::int32_t m = 0; m < k; ++m) {
                        Record& d = records[static_cast<std::size_t>(m)];
                        if (d.state.status != kFrameDeferred) continue;
                        d.state.profileValid = 1;
                        copyFrom(d.state);
                        process(d);
                    }
                }
            }
            process(r);
            ReferenceFrame frame;
            frame.flags = r.state.noiseFlags;
            frame.segmentCount = r.state.segmentCount;
            frame.waited = r.state.status == kFrameDeferred;
            found.frames.push_back(std::move(frame));
        }
        for (std::int32_t k = 0; k < K; ++k) {
            found.frames[static_cast<std::size_t>(k)].uncleaned =
                records[static_cast<std::size_t>(k)].state.status == kFrameDeferred;
        }
        const ChannelNoiseState& last = records.back().state;
        found.fftSize = last.fftSize;
        if (last.profileValid == 1) found.profile.assign(last.profile.begin(), last.profile.begin() + last.fftSize / 2);
        if (analysis != nullptr) analysis->push_back(std::move(found));
        std::vector<float> out(static_cast<std::size_t>(T), 0.0f);
        for (std::int32_t k = 0; k < K; ++k) {
            const auto& s = records[static_cast<std::size_t>(k)].state.samples;
            const std::int32_t n = records[static_cast<std::size_t>(k)].sampleCount;
            const std::int32_t base = k * (F - C);
            for (std::int32_t j = (k == 0 ? 0 : C); j < n; ++j) {
                const std::int32_t q = base + j;
                if (q >= T) break;
                if (k < K - 1 && j >= n - C) {
                    const auto& t = records[static_cast<std::size_t>(k + 1)].state.samples;
                    const auto w = static_cast<float>(static_cast<double>(n - 1 - j) / (C - 1));
                    const float a = s[static_cast<std::size_t>(j)];
                    const float b = t[static_cast<std::size_t>(j - (n - C))];
                    // Equal samples blend to themselves exactly.
                    out[static_cast<std::size_t>(q)] = a == b ? a : w * a + (1.0f - w) * b;
                } else {
                    out[static_cast<std::size_t>(q)] = s[static_cast<std::size_t>(j)];
                }
            }
        }
        output.push_back(std::move(out));
    }
    return output;
}

// Whether the detector finds a noise-only segment in samples[start, start + n).
inline bool frameHasNoiseSegment(std::span<const float> samples, std::int32_t start, std::int32_t n,
                                 const ReferenceParameters& p) {
    const NoiseEngine engine;
    const SegmentSet set = engine.segmentFrame(samples.subspan(static_cast<std::size_t>(start), static_cast<std::size_t>(n)),
                                               p.segmentLength, p.segmentOverlap, n);
    return engine.analyseSegments(set, p.threshold).anyNoise == 1;
}

// Stationary white noise of the given level: every segment alike.
inline std::vector<float> steadyNoise(std::int32_t length, float level, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<float> uniform(-level, level);
    std::vector<float> samples(static_cast<std::size_t>(length));
    for (float& s : samples) s = uniform(random);
    return samples;
}

// Harmonic tone bursts of burstLength samples separated by gaps of the same length, over
// quiet white noise; the pitch changes from burst to burst.
inline std::vector<float> speechLike(std::int32_t length, std::int32_t burstLength, float noiseLevel, unsigned seed,
                                     double sampleRate = 48000.0) {
    std::vector<float> samples = steadyNoise(length, noiseLevel, seed);
    for (std::int32_t i = 0; i < length; ++i) {
        const std::int32_t burst = i / burstLength;
        if (burst % 2 != 0) continue;
        const double pitch = 140.0 + 37.0 * (burst % 5);
        const double t = i / sampleRate;
        double v = 0.0;
        for (int h = 1; h <= 6; ++h) v += std::sin(2.0 * std::numbers::pi * pitch * h * t) / h;
        samples[static_cast<std::size_t>(i)] += static_cast<float>(0.3 * v);
    }
    return samples;
}

}  // namespace hushmark::testing
