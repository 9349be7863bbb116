// Fuzz target: NoiseEngine::processFrame over arbitrary frames and parameters inside the engine's
// domain (2 <= L <= 4096, 0 <= O < L, frame lengths 1 .. 4L, any finite threshold, any finite
// samples including huge, denormal and zero ones, any positive sample rate for the band edges),
// and now and then a frame with a few NaNs or infinities (a damaged float file).
//
// One input is a short channel of up to four frames, handed to processFrame the way the offline
// run does: each new frame takes the previous frame's profile and estimate, and deferred frames
// are handed back, in order, once a frame before the current one holds a profile. Every result
// is checked: status 1 or 2; a deferred frame keeps its input exactly; a processed frame holds
// frameLength samples, all finite when its input was; the spectra have the shape the segment
// length implies.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/noise_engine.h"

namespace {

using hushmark::ChannelNoiseState;

// What the failing input asked for, printed with the failure.
char context[256] = "";

[[noreturn]] void fail(const char* what, int frame, long index) {
    std::fprintf(stderr, "processFrame invariant broken: %s (frame %d, index %ld)\n  input: %s\n", what, frame, index,
                 context);
    std::abort();
}

float pickFloat(FuzzedDataProvider& data) {
    static constexpr float kSpecial[] = {0.0f,
                                         -0.0f,
                                         1.0f,
                                         -1.0f,
                                         5.0f,
                                         -5.0f,
                                         1e-3f,
                                         std::numeric_limits<float>::denorm_min(),
                                         -std::numeric_limits<float>::denorm_min(),
                                         std::numeric_limits<float>::min(),
                                         1e10f,
                                         -1e10f,
                                         1e30f,
                                         std::numeric_limits<float>::max(),
                                         -std::numeric_limits<float>::max()};
    if (data.ConsumeBool()) {
        return kSpecial[data.ConsumeIntegralInRange<std::size_t>(0, std::size(kSpecial) - 1)];
    }
    return data.ConsumeFloatingPoint<float>();
}

// Deterministic pseudo-random values, so short inputs still make long, noise-like frames.
std::uint32_t nextRandom(std::uint32_t& state) {
    state = state * 1664525u + 1013904223u;
    return state;
}

std::vector<float> makeSamples(FuzzedDataProvider& data, std::int32_t length) {
    std::vector<float> samples(static_cast<std::size_t>(length), 0.0f);
    const int kind = data.ConsumeIntegralInRange(0, 5);
    const float scale = pickFloat(data);
    std::uint32_t seed = data.ConsumeIntegral<std::uint32_t>();
    for (std::int32_t i = 0; i < length; ++i) {
        float value = 0.0f;
        switch (kind) {
            case 0:  // raw fuzz floats, non-finite ones made 0
                value = data.remaining_bytes() >= sizeof(float) ? data.ConsumeFloatingPoint<float>() : 0.0f;
                break;
            case 1:  // constant
                value = scale;
                break;
            case 2:  // white noise of the chosen scale
                value = scale * (static_cast<float>(nextRandom(seed) >> 8) / 8388608.0f - 1.0f);
                break;
            case 3:  // quiet noise with loud bursts, so some segments are noise only
                value = static_cast<float>(nextRandom(seed) >> 8) / 8388608.0f - 1.0f;
                if ((i / 512) % 3 == 1) {
                    value *= scale;
                } else {
                    value *= 1e-3f;
                }
                break;
            case 4:  // a tone under noise
                value = scale * static_cast<float>(std::sin(0.05 * i)) +
                        1e-2f * (static_cast<float>(nextRandom(seed) >> 8) / 8388608.0f - 1.0f);
                break;
            default:  // isolated values in silence
                value = (nextRandom(seed) % 97 == 0) ? scale : 0.0f;
                break;
        }
        samples[static_cast<std::size_t>(i)] = std::isfinite(value) ? value : 0.0f;
    }
    return samples;
}

bool allFinite(const std::vector<float>& values, long* bad) {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i])) {
            *bad = static_cast<long>(i);
            return false;
        }
    }
    return true;
}

std::int32_t expectedFftSize(std::int32_t segmentLength) {
    std::int32_t power = 1;
    while (power < segmentLength) {
        power *= 2;
    }
    return 2 * power;
}

// Transform points per frame at most (segments times transform length).
constexpr std::int64_t kTransformBudget = 1 << 16;

struct Frame {
    ChannelNoiseState state;
    std::vector<float> input;
    std::int32_t length = 0;
    bool nonFiniteInput = false;
};

void check(const Frame& frame, int index, std::int32_t segmentLength) {
    const ChannelNoiseState& s = frame.state;
    if (s.status != hushmark::kFrameProcessed && s.status != hushmark::kFrameDeferred) {
        fail("status is neither processed nor deferred", index, s.status);
    }
    if (s.fftSize != expectedFftSize(segmentLength)) {
        fail("fftSize does not follow the segment length", index, s.fftSize);
    }
    if (s.magnitudes.rows() != s.segmentCount || s.phases.rows() != s.segmentCount ||
        static_cast<std::int32_t>(s.noiseFlags.size()) != s.segmentCount) {
        fail("spectra rows differ from segmentCount", index, s.segmentCount);
    }
    if (s.status == hushmark::kFrameDeferred) {
        if (s.samples.size() != frame.input.size() ||
            std::memcmp(s.samples.data(), frame.input.data(), frame.input.size() * sizeof(float)) != 0) {
            fail("a deferred frame lost its input samples", index, -1);
        }
        return;
    }
    if (static_cast<std::int32_t>(s.samples.size()) != frame.length) {
        fail("processed frame has the wrong length", index, static_cast<long>(s.samples.size()));
    }
    long bad = 0;
    if (!frame.nonFiniteInput && !allFinite(s.samples, &bad)) {
        fail("processed frame holds a non-finite sample", index, bad);
    }
    if (s.profileValid != 1) {
        fail("processed frame without a valid profile", index, s.profileValid);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
    FuzzedDataProvider data(bytes, size);
    const std::int32_t segmentLength = data.ConsumeIntegralInRange<std::int32_t>(2, 4096);
    const std::int32_t segmentOverlap = data.ConsumeIntegralInRange<std::int32_t>(0, segmentLength - 1);
    const float threshold = pickFloat(data);
    double rate = data.ConsumeBool() ? 48000.0 : data.ConsumeFloatingPointInRange<double>(1.0, 1e7);
    const hushmark::BandEdges edges = hushmark::bandEdgesAt(rate);
    const hushmark::BandShapeTable& shapes = hushmark::kBandShapes;

    const int frameCount = data.ConsumeIntegralInRange(1, 4);
    std::snprintf(context, sizeof context, "L %d, O %d, threshold %g, rate %g, %d frames", segmentLength,
                  segmentOverlap, static_cast<double>(threshold), rate, frameCount);
    const hushmark::NoiseEngine engine;
    std::vector<Frame> frames(static_cast<std::size_t>(frameCount));
    for (int k = 0; k < frameCount; ++k) {
        Frame& frame = frames[static_cast<std::size_t>(k)];
        frame.length = data.ConsumeIntegralInRange<std::int32_t>(1, 4 * segmentLength);
        // A hop of a few samples with long segments is legitimately slow (one transform of 2L per
        // hop); such frames are shortened so that one input stays fast.
        const std::int32_t hop = segmentLength - segmentOverlap;
        const std::int64_t transforms = kTransformBudget / expectedFftSize(segmentLength);
        const std::int64_t longest = segmentOverlap + hop * std::max<std::int64_t>(transforms, 1);
        frame.length = static_cast<std::int32_t>(std::min<std::int64_t>(frame.length, longest));
        frame.input = makeSamples(data, frame.length);
        // Now and then a few NaNs and infinities, as a damaged float file holds: nothing may break,
        // though such a frame cannot come out finite.
        if (data.ConsumeIntegralInRange(0, 7) == 0) {
            static constexpr float kBad[] = {std::numeric_limits<float>::quiet_NaN(),
                                             std::numeric_limits<float>::infinity(),
                                             -std::numeric_limits<float>::infinity()};
            for (int n = data.ConsumeIntegralInRange(1, 3); n > 0; --n) {
                frame.input[data.ConsumeIntegralInRange<std::size_t>(0, frame.input.size() - 1)] =
                    kBad[data.ConsumeIntegralInRange(0, 2)];
            }
            frame.nonFiniteInput = true;
        }
        float largest = 0.0f;
        for (const float x : frame.input) largest = std::max(largest, std::fabs(x));
        const std::size_t used = std::strlen(context);
        std::snprintf(context + used, sizeof context - used, "; frame %d: %d samples, max |x| %g", k, frame.length,
                      static_cast<double>(largest));
        frame.state.samples = frame.input;
        if (k > 0) {
            // The hand-over of the run: the previous frame's profile and estimate, and the deferred
            // frames before it once that frame holds a profile.
            const ChannelNoiseState& previous = frames[static_cast<std::size_t>(k - 1)].state;
            frame.state.profileValid = previous.profileValid;
            if (previous.profileValid == 1) {
                frame.state.profile = previous.profile;
                frame.state.smoothedNoise = previous.smoothedNoise;
                frame.state.detailRatio = previous.detailRatio;
                frame.state.meanNoise = previous.meanNoise;
                for (int m = 0; m < k; ++m) {
                    Frame& waiting = frames[static_cast<std::size_t>(m)];
                    if (waiting.state.status != hushmark::kFrameDeferred) {
                        continue;
                    }
                    waiting.state.profileValid = 1;
                    waiting.state.profile = previous.profile;
                    waiting.state.smoothedNoise = previous.smoothedNoise;
                    waiting.state.detailRatio = previous.detailRatio;
                    waiting.state.meanNoise = previous.meanNoise;
                    waiting.state = engine.processFrame(std::move(waiting.state), waiting.length, edges, shapes,
                                                        segmentLength, segmentOverlap, threshold);
                    if (waiting.state.status != hushmark::kFrameProcessed) {
                        fail("a deferred frame handed back with a profile was not processed", m, -1);
                    }
                    check(waiting, m, segmentLength);
                }
            }
        }
        frame.state = engine.processFrame(std::move(frame.state), frame.length, edges, shapes, segmentLength,
                                          segmentOverlap, threshold);
        check(frame, k, segmentLength);
    }
    return 0;
}
