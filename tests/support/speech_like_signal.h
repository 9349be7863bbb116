// A deterministic stand-in for speech in steady noise, for tests and benchmarks of the frame
// processor: three harmonic bursts (25 partials of a slightly gliding pitch under a sine
// envelope) with pauses of several default segments between them, in white noise.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>
#include <vector>

namespace hushmark::test_signals {

// `length` samples at `sampleRate`; the noise is Gaussian with standard deviation noiseLevel,
// drawn from a generator seeded with `seed`. The bursts peak near 0.5.
inline std::vector<float> speechLikeBursts(std::int32_t length, std::uint32_t seed, float noiseLevel,
                                           double sampleRate = 48000.0) {
    struct Burst {
        double start;
        double duration;
        double pitch;
    };
    const Burst bursts[] = {{0.15, 0.35, 140.0}, {0.8, 0.3, 190.0}, {1.45, 0.4, 120.0}};
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 1.0f);
    std::vector<float> x(static_cast<std::size_t>(length > 0 ? length : 0));
    for (std::int32_t i = 0; i < length; ++i) {
        const double t = i / sampleRate;
        double v = 0.0;
        for (const Burst& b : bursts) {
            if (t >= b.start && t < b.start + b.duration) {
                const double envelope = std::sin(std::numbers::pi * (t - b.start) / b.duration);
                for (int h = 1; h <= 25; ++h) {
                    v += envelope * 0.3 / h *
                         std::sin(2.0 * std::numbers::pi * b.pitch * h * t * (1.0 + 0.05 * (t - b.start)));
                }
            }
        }
        x[static_cast<std::size_t>(i)] = static_cast<float>(v) + noiseLevel * noise(rng);
    }
    return x;
}

}  // namespace hushmark::test_signals
