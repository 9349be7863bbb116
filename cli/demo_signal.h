// The built-in example: a deterministic noisy recording and the measures that show what cleaning
// did to it.
//
// The sound is 10 s of 48 kHz stereo: speech-like voiced bursts (harmonic tones on a gliding
// fundamental, shaped by vowel formants, grouped as syllables into phrases) separated by pauses,
// all under steady white hiss and a little 50 Hz hum. The voiced parts stand 25 dB above the
// noise. Every sample is made here from a fixed seed, so every run writes the same file.
//
// Because the generator knows where it put the speech, the measures need no detector of their own:
// "pause" frames lie at least 50 ms from any speech, "voiced" frames lie where a syllable is at
// full level.
#pragma once

#include <cstdint>
#include <vector>

namespace hushmark::cli {

inline constexpr int kDemoSampleRate = 48000;
inline constexpr int kDemoChannels = 2;
inline constexpr int kDemoSeconds = 10;
inline constexpr double kDemoSnrDb = 25.0;  // voiced level over the hiss

enum class DemoRegion : std::uint8_t { between, pause, voiced };

struct DemoSignal {
    std::vector<float> noisy;         // interleaved, kDemoChannels per frame
    std::vector<DemoRegion> regions;  // per frame
};

DemoSignal makeDemoSignal();

struct DemoLevels {
    double pauseBeforeDb = 0.0;   // RMS of the input over the pauses, dB full scale
    double pauseAfterDb = 0.0;    // RMS of the output over the pauses
    double voicedChangeDb = 0.0;  // output energy over input energy in the voiced parts, dB
};

// `input` and `output` are interleaved with kDemoChannels channels and as long as `regions`.
DemoLevels measureDemo(const std::vector<DemoRegion>& regions, const std::vector<float>& input,
                       const std::vector<float>& output);

}  // namespace hushmark::cli
