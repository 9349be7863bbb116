// Speed of the engine's real Fourier transform beside FFTW's.
//
// Measures: FhtTransform::realForward (in place, packed spectrum Re X[k] at k, -Im X[k] at
// n - k) against FFTW's single-precision real transforms, planned with FFTW_MEASURE: the
// real-to-halfcomplex r2r transform (FFTW_R2HC: Re X[k] at k, Im X[k] at n - k, the same layout
// up to a sign) and the real-to-complex transform (n/2 + 1 complex values), FFTW's fastest real
// path. 16384 is the length of every segment transform at the default segment length.
//
// Fairness: an in-place transform overwrites its input, so every in-place iteration first
// copies the same input into the work buffer (a 64 KB copy at n = 16384, a few per cent of a
// transform); FFTW runs both in place (with the same copy) and out of place (input preserved,
// no copy needed). Buffers come from fftwf_malloc so that FFTW may use its aligned SIMD code.
//
// Cost: planning with FFTW_MEASURE takes a fraction of a second per length before timing.
#include <benchmark/benchmark.h>
#include <fftw3.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>

#include "engine/fht_transform.h"

namespace {

struct FftwFree {
    void operator()(float* p) const { fftwf_free(p); }
};
using FftwBuffer = std::unique_ptr<float[], FftwFree>;

struct FftwPlan {
    fftwf_plan plan;
    explicit FftwPlan(fftwf_plan p) : plan(p) {}
    FftwPlan(const FftwPlan&) = delete;
    FftwPlan& operator=(const FftwPlan&) = delete;
    ~FftwPlan() { fftwf_destroy_plan(plan); }
};

FftwBuffer allocate(std::int32_t n) {
    return FftwBuffer(static_cast<float*>(fftwf_malloc(sizeof(float) * static_cast<std::size_t>(n))));
}

void fillRandom(float* data, std::int32_t n) {
    std::mt19937 rng(1);
    for (std::int32_t i = 0; i < n; ++i) data[i] = static_cast<float>(rng() / 4294967296.0 * 2.0 - 1.0);
}

// Times realForward on a fresh copy of input (n floats) per iteration.
void timeFhtRealForward(benchmark::State& state, const float* input, std::int32_t n) {
    const FftwBuffer work = allocate(n);
    const hushmark::FhtTransform fht;
    for (auto _ : state) {
        std::copy_n(input, n, work.get());
        fht.realForward(n, work.get());
        benchmark::DoNotOptimize(work.get());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_FhtRealForward(benchmark::State& state) {
    const auto n = static_cast<std::int32_t>(state.range(0));
    const FftwBuffer input = allocate(n);
    fillRandom(input.get(), n);
    timeFhtRealForward(state, input.get(), n);
}

// A segment as the analysis transforms it: 4800 samples followed by zeros up to 16384 (the
// default segment length), the input whose upper half the transform recognises as zeros.
void BM_FhtRealForwardSegment(benchmark::State& state) {
    const auto n = static_cast<std::int32_t>(state.range(0));
    const std::int32_t length = n * 4800 / 16384;
    const FftwBuffer input = allocate(n);
    fillRandom(input.get(), n);
    std::fill(input.get() + length, input.get() + n, 0.0f);
    timeFhtRealForward(state, input.get(), n);
}

// A segment's transform as the analysis ran it before the padded entry point and as it runs it
// now, from the 4800 samples alone: copied, zero-filled and transformed in place, against
// realForwardPadded's one pass that gathers the samples bit-reversed behind zeros.
void BM_FhtSegmentCopyFillForward(benchmark::State& state) {
    const auto n = static_cast<std::int32_t>(state.range(0));
    const std::int32_t length = n * 4800 / 16384;
    const FftwBuffer input = allocate(length);
    const FftwBuffer work = allocate(n);
    fillRandom(input.get(), length);
    const hushmark::FhtTransform fht;
    for (auto _ : state) {
        std::copy_n(input.get(), length, work.get());
        std::fill(work.get() + length, work.get() + n, 0.0f);
        fht.realForward(n, work.get());
        benchmark::DoNotOptimize(work.get());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_FhtSegmentPaddedForward(benchmark::State& state) {
    const auto n = static_cast<std::int32_t>(state.range(0));
    const std::int32_t length = n * 4800 / 16384;
    const FftwBuffer input = allocate(length);
    const FftwBuffer work = allocate(n);
    fillRandom(input.get(), length);
    const hushmark::FhtTransform fht;
    for (auto _ : state) {
        fht.realForwardPadded(n, input.get(), length, work.get());
        benchmark::DoNotOptimize(work.get());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// An out-of-place FFTW plan executed over and over (its input stays as it is).
void timeOutOfPlace(benchmark::State& state, const FftwPlan& plan, float* output, std::int32_t n) {
    for (auto _ : state) {
        fftwf_execute(plan.plan);
        benchmark::DoNotOptimize(output);
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_FftwR2hcInPlace(benchmark::State& state) {
    const auto n = static_cast<std::int32_t>(state.range(0));
    const FftwBuffer input = allocate(n);
    const FftwBuffer work = allocate(n);
    const FftwPlan plan(fftwf_plan_r2r_1d(n, work.get(), work.get(), FFTW_R2HC, FFTW_MEASURE));
    fillRandom(input.get(), n);  // after planning: FFTW_MEASURE overwrites the arrays it plans on
    for (auto _ : state) {
        std::copy_n(input.get(), n, work.get());
        fftwf_execute(plan.plan);
        benchmark::DoNotOptimize(work.get());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_FftwR2hcOutOfPlace(benchmark::State& state) {
    const auto n = static_cast<std::int32_t>(state.range(0));
    const FftwBuffer input = allocate(n);
    const FftwBuffer output = allocate(n);
    const FftwPlan plan(fftwf_plan_r2r_1d(n, input.get(), output.get(), FFTW_R2HC, FFTW_MEASURE));
    fillRandom(input.get(), n);
    timeOutOfPlace(state, plan, output.get(), n);
}

// FFTW's real-to-complex transform (n/2 + 1 complex outputs), its fastest real path.
void BM_FftwR2cOutOfPlace(benchmark::State& state) {
    const auto n = static_cast<std::int32_t>(state.range(0));
    const FftwBuffer input = allocate(n);
    const FftwBuffer output = allocate(n + 2);  // n/2 + 1 interleaved complex values
    const FftwPlan plan(fftwf_plan_dft_r2c_1d(n, input.get(), reinterpret_cast<fftwf_complex*>(output.get()),
                                              FFTW_MEASURE | FFTW_PRESERVE_INPUT));
    fillRandom(input.get(), n);
    timeOutOfPlace(state, plan, output.get(), n);
}

// The copy alone, to read the in-place figures without it.
void BM_CopyOnly(benchmark::State& state) {
    const auto n = static_cast<std::int32_t>(state.range(0));
    const FftwBuffer input = allocate(n);
    const FftwBuffer work = allocate(n);
    fillRandom(input.get(), n);
    for (auto _ : state) {
        std::copy_n(input.get(), n, work.get());
        benchmark::DoNotOptimize(work.get());
        benchmark::ClobberMemory();
    }
}

// 16384 first: the length that matters; 1024 and 131072 show how the gap scales.
void transformLengths(benchmark::internal::Benchmark* b) { b->Arg(16384)->Arg(1024)->Arg(131072); }

BENCHMARK(BM_FhtRealForward)->Apply(transformLengths);
BENCHMARK(BM_FhtRealForwardSegment)->Arg(16384);
BENCHMARK(BM_FhtSegmentCopyFillForward)->Arg(16384);
BENCHMARK(BM_FhtSegmentPaddedForward)->Arg(16384);
BENCHMARK(BM_FftwR2hcInPlace)->Apply(transformLengths);
BENCHMARK(BM_FftwR2hcOutOfPlace)->Apply(transformLengths);
BENCHMARK(BM_FftwR2cOutOfPlace)->Apply(transformLengths);
BENCHMARK(BM_CopyOnly)->Apply(transformLengths);

}  // namespace

BENCHMARK_MAIN();
