// What the report's pictures cost on a 10-minute stereo 48 kHz file, apart from the run: the
// spectra gathered from the blocks as the writer passes them on (8192 frames each, input and
// output), and the file's part of the page drawn and encoded (two channel pictures and two noise
// profiles, from an analysis laid out as the plug-in's default run lays it out). Compare with the
// whole job's time (hushmark_bench_offline, or bench/report_cost.sh for the program end to end).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "cli/denoise_job.h"
#include "cli/run_report.h"
#include "cli/spectrogram.h"

namespace {

using namespace hushmark::cli;

constexpr int kRate = 48000;
constexpr sf_count_t kFrames = 10LL * 60 * kRate;
constexpr sf_count_t kBlock = 8192;

// One block of stereo audio, used for every block: the gatherer's cost does not depend on what
// the samples are.
std::vector<float> block(double gain) {
    std::vector<float> samples(2 * kBlock);
    std::uint32_t state = 1;
    for (std::size_t i = 0; i < samples.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const double noise = (static_cast<double>(state >> 8) / 16777216.0 - 0.5) * 0.02;
        samples[i] = static_cast<float>(gain * (0.3 * std::sin(0.05 * static_cast<double>(i / 2)) + noise));
    }
    return samples;
}

SpectrogramGatherer gathered() {
    const std::vector<float> in = block(1.0), out = block(0.5);
    SpectrogramGatherer g(2, kFrames, kRate);
    for (sf_count_t at = 0; at < kFrames; at += kBlock) g.add(at, std::min(kBlock, kFrames - at), in.data(), out.data());
    return g;
}

void BM_GatherSpectra(benchmark::State& state) {
    for (auto _ : state) {
        SpectrogramGatherer g = gathered();
        benchmark::DoNotOptimize(g.input(0).power.data());
    }
}
BENCHMARK(BM_GatherSpectra)->Unit(benchmark::kMillisecond);

// The default run's layout: frames of 96000 sharing 960, segments of 4800 with a hop of 3200,
// every third segment taken as noise, a profile of 8192 bins.
ChannelAnalysis analysis(int channel) {
    ChannelAnalysis a;
    ZelAnalysisHeader& h = a.header;
    h.version = ZEL_ANALYSIS_VERSION;
    h.runState = ZEL_RUN_COMPLETED;
    h.channel = channel;
    h.channelCount = 2;
    h.sampleRate = kRate;
    h.length = kFrames;
    h.frameLength = 96000;
    h.segmentLength = 4800;
    h.segmentOverlap = 1600;
    h.fftSize = 16384;
    h.profileBins = 8192;
    for (sf_count_t start = 0;; start += 96000 - 960) {
        ZelFrameEntry f{};
        f.firstSample = start;
        f.length = static_cast<std::int32_t>(std::min<sf_count_t>(96000, kFrames - start));
        f.segmentCount = 1 + (f.length - 4800 + 3199) / 3200;
        f.firstSegment = a.noiseFlags.size();
        const bool last = start + f.length >= kFrames;
        f.ownedStart = a.frames.empty() ? 0 : start + 480;
        f.ownedLength = static_cast<std::int32_t>((last ? kFrames : start + 96000 - 960 + 480) - f.ownedStart);
        for (int k = 0; k < f.segmentCount; ++k) a.noiseFlags.push_back(k % 3 == 0 ? 1 : 0);
        a.frames.push_back(f);
        if (last) break;
    }
    h.frameCount = static_cast<std::int32_t>(a.frames.size());
    h.segmentTotal = a.noiseFlags.size();
    for (int k = 0; k < h.profileBins; ++k) a.profile.push_back(static_cast<float>(30.0 / (1.0 + k / 100.0)));
    return a;
}

void BM_DrawFileSection(benchmark::State& state) {
    const SpectrogramGatherer g = gathered();
    JobPlan plan;
    plan.input = "speech.wav";
    plan.output = "out.wav";
    plan.pictures = true;
    JobResult result;
    result.ok = true;
    result.status = JobStatus::cleaned;
    result.frames = kFrames;
    result.sampleRate = kRate;
    result.channelCount = 2;
    result.format = "WAV 16-bit";
    for (int ch = 0; ch < 2; ++ch) {
        ChannelOutcome c;
        c.name = ch == 0 ? "left" : "right";
        c.changed = true;
        c.analysis = analysis(ch);
        c.figures = figuresOf(*c.analysis);
        result.channels.push_back(std::move(c));
    }
    for (auto _ : state) {
        const std::string section = reportSection(plan, result, &g);
        benchmark::DoNotOptimize(section.data());
    }
}
BENCHMARK(BM_DrawFileSection)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
