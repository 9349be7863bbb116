// Benchmark of the frame processor: processFrame on one default frame (96000 samples, segment
// length 4800, overlap 1600, threshold 5 dB, 48 kHz band edges) of noisy audio, speech-like
// harmonic bursts with pauses in white noise, generated deterministically so that the detector
// finds noise-only segments and the whole path runs: analysis, estimation, profile, attenuation
// and reconstruction.
//
// Cost measured: one call, including the state's copy of the input frame (96000 floats) and the
// allocation of a workspace; a second benchmark keeps state and workspace as the run does.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/noise_engine.h"
#include "tests/support/speech_like_signal.h"

namespace {

using hushmark::BandEdges;
using hushmark::BandShapeTable;
using hushmark::ChannelNoiseState;
using hushmark::NoiseEngine;

constexpr std::int32_t kFrameLength = 96000;
constexpr std::int32_t kSegmentLength = 4800;
constexpr std::int32_t kOverlap = 1600;
constexpr float kThreshold = 5.0f;
constexpr double kSampleRate = 48000.0;

// Harmonic bursts with pauses of several segments, in white noise 40 dB below the bursts' peak.
std::vector<float> noisyAudio() { return hushmark::test_signals::speechLikeBursts(kFrameLength, 1, 0.01f, kSampleRate); }

void BM_ProcessFrame(benchmark::State& state) {
    const NoiseEngine engine;
    const std::vector<float> input = noisyAudio();
    const BandEdges edges = hushmark::bandEdgesAt(kSampleRate);
    const BandShapeTable& caps = hushmark::kBandShapes;

    std::int32_t processed = 0;
    for (auto _ : state) {
        ChannelNoiseState frame;
        frame.samples = input;
        ChannelNoiseState result =
            engine.processFrame(std::move(frame), kFrameLength, edges, caps, kSegmentLength, kOverlap, kThreshold);
        processed += result.status == hushmark::kFrameProcessed ? 1 : 0;
        benchmark::DoNotOptimize(result.samples.data());
    }
    if (processed != static_cast<std::int32_t>(state.iterations())) {
        state.SkipWithError("the frame was deferred: the detector found no noise-only segment");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFrameLength);
    state.counters["samples"] = kFrameLength;
}
BENCHMARK(BM_ProcessFrame)->Unit(benchmark::kMillisecond);

// The run's steady state: one channel's state and workspace kept from frame to frame, so that
// no buffer is allocated, and each frame analysed and cleaned as the run does it (the profile
// blends on from frame to frame). Cost measured: the frame's analysis and cleaning, and the copy
// of its 96000 input samples into the state.
void BM_AnalyseAndCleanFrame(benchmark::State& state) {
    const NoiseEngine engine;
    const std::vector<float> input = noisyAudio();
    const BandEdges edges = hushmark::bandEdgesAt(kSampleRate);
    const BandShapeTable& caps = hushmark::kBandShapes;
    ChannelNoiseState frame;
    hushmark::FrameWorkspace workspace;

    std::int32_t processed = 0;
    for (auto _ : state) {
        frame.samples.assign(input.begin(), input.end());
        engine.analyseFrame(frame, kFrameLength, kSegmentLength, kOverlap, kThreshold, workspace);
        engine.cleanFrame(frame, kFrameLength, edges, caps, kSegmentLength, kOverlap, workspace);
        processed += frame.status == hushmark::kFrameProcessed ? 1 : 0;
        benchmark::DoNotOptimize(frame.samples.data());
    }
    if (processed != static_cast<std::int32_t>(state.iterations())) {
        state.SkipWithError("the frame was deferred: the detector found no noise-only segment");
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * kFrameLength);
    state.counters["samples"] = kFrameLength;
}
BENCHMARK(BM_AnalyseAndCleanFrame)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
