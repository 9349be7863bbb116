/*
 * Synthesizes the demo recording and measures what a cleaning did to it. Syllables are first added
 * to a mono speech track, along with an envelope that records where and how strongly each one
 * sounds. That envelope then sorts the frames into regions, and the speech power in the voiced
 * frames sets the level of the hiss and hum mixed in afterwards. The measuring step reuses the
 * regions, so it compares input and output over the same frames. The random draws come from fixed
 * seeds in a fixed order: adding, removing or reordering a draw changes the sound that follows.
 */
#include "cli/demo_signal.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

namespace hushmark::cli {

namespace {

constexpr double kTwoPi = 2.0 * std::numbers::pi;
constexpr double kHumToHiss = 0.4;         // hum RMS relative to the hiss RMS
// At 48 kHz this is 2400 frames on either side.
constexpr double kPauseMargin = 0.050;     // s of distance from speech for a pause frame
constexpr double kVoicedLevel = 0.5;       // envelope at or above which a frame counts as voiced

// splitmix64: a small generator with a fixed, platform-independent sequence.
class Random {
public:
    explicit Random(std::uint64_t seed) : state_(seed) {}
    // The state advances by a constant and wraps modulo 2^64; the shifts and multiplications only
    // scramble the copy that is returned.
    std::uint64_t next() {
        std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // The shift keeps the top 53 bits, as many as a double holds exactly, so the largest result is
    // 1 - 2^-53 and never rounds up to 1.
    double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }  // [0, 1)
    double between(double lo, double hi) { return lo + (hi - lo) * uniform(); }
    // Each value takes two uniform draws and has mean 0 and variance 1, so multiplying by an RMS
    // level gives noise of that level.
    double gaussian() {  // Box-Muller
        // Turns [0, 1) into (0, 1], because the logarithm of 0 would be infinite.
        const double u = 1.0 - uniform();
        const double v = uniform();
        return std::sqrt(-2.0 * std::log(u)) * std::cos(kTwoPi * v);
    }

private:
    std::uint64_t state_;
};

// Entry k of both arrays describes the same formant.
struct Vowel {
    std::array<double, 3> formant;    // Hz
    std::array<double, 3> bandwidth;  // Hz
};

constexpr std::array<Vowel, 5> kVowels = {{
    {{730, 1090, 2440}, {90, 110, 160}},  // a
    {{270, 2290, 3010}, {60, 100, 170}},  // i
    {{300, 870, 2240}, {60, 90, 150}},    // u
    {{530, 1840, 2480}, {70, 110, 160}},  // e
    {{570, 840, 2410}, {80, 90, 160}},    // o
}};

// Adds one syllable to `speech` and marks its envelope in `envelope`.
void addSyllable(std::vector<double>& speech, std::vector<double>& envelope, std::size_t start, std::size_t length,
                 double amplitude, Random& random) {
    const double fs = kDemoSampleRate;
    const Vowel& vowel = kVowels[static_cast<std::size_t>(random.next() % kVowels.size())];
    const double f0Start = random.between(100.0, 170.0);
    // A start of 150 Hz ends somewhere between 120 and 180 Hz.
    const double f0End = f0Start * random.between(0.8, 1.2);
    // The ramps take 1200 and 1920 samples. The shortest syllable made here, 0.16 s or 7680
    // samples, holds both without overlap.
    const auto attack = static_cast<std::size_t>(0.025 * fs);
    const auto release = static_cast<std::size_t>(0.040 * fs);
    // Harmonic amplitudes from the formants at the mean pitch, with a falling spectral tilt,
    // normalised to unit power.
    const double f0Mean = 0.5 * (f0Start + f0End);
    std::vector<double> gains;
    // At a mean pitch of 100 Hz this gives 49 harmonics, since the 50th lies exactly on the limit.
    // The glide raises the highest one by little more than a tenth, still far below half the
    // sample rate.
    for (int h = 1; h * f0Mean < 5000.0; ++h) {
        const double f = h * f0Mean;
        // A small floor, so harmonics between the formants do not vanish.
        double g = 0.03;
        for (std::size_t k = 0; k < 3; ++k) {
            // Distance from the formant's centre in bandwidths: the peak is 1 at the centre and
            // one half at a distance of one bandwidth. The three formants weigh 1, 1/2 and 1/3.
            const double x = (f - vowel.formant[k]) / vowel.bandwidth[k];
            g += 1.0 / (1.0 + x * x) / static_cast<double>(k + 1);
        }
        // The ratio is 1/h, so the tilt is 1/sqrt(h): the fourth harmonic gets half its formant
        // gain.
        gains.push_back(g * std::pow(f0Mean / f, 0.5));
    }
    double power = 0.0;
    // A sine of amplitude g has power g*g/2. After the scaling below, `amplitude` is the RMS of
    // the whole sum at full envelope.
    for (const double g : gains) power += 0.5 * g * g;
    for (double& g : gains) g *= amplitude / std::sqrt(power);

    std::vector<double> phases(gains.size());
    // Random phases keep the harmonics from all peaking at the same instant.
    for (double& p : phases) p = random.between(0.0, kTwoPi);
    double phase = 0.0;  // of the fundamental
    for (std::size_t i = 0; i < length && start + i < speech.size(); ++i) {
        const double progress = static_cast<double>(i) / static_cast<double>(length);
        const double f0 = f0Start + (f0End - f0Start) * progress;
        // The phase is accumulated step by step so that it stays continuous while the pitch
        // glides; harmonics use multiples of it and so follow the same glide.
        phase += kTwoPi * f0 / fs;
        double env = 1.0;
        // Raised-cosine ramp: 0 at the first sample, 0.5 at sample 600, close to 1 at 1199. The
        // release mirrors it, and both avoid clicks.
        if (i < attack) env = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(i) / attack);
        if (length - i <= release) env = 0.5 - 0.5 * std::cos(std::numbers::pi * static_cast<double>(length - i) / release);
        double sample = 0.0;
        for (std::size_t h = 0; h < gains.size(); ++h) {
            sample += gains[h] * std::sin(static_cast<double>(h + 1) * phase + phases[h]);
        }
        speech[start + i] += env * sample;
        envelope[start + i] = std::max(envelope[start + i], env);
    }
}

}  // namespace

DemoSignal makeDemoSignal() {
    const double fs = kDemoSampleRate;
    const auto frames = static_cast<std::size_t>(kDemoSeconds * kDemoSampleRate);
    Random random(0x48757368ull);  // "Hush"
    std::vector<double> speech(frames, 0.0);
    std::vector<double> envelope(frames, 0.0);

    // Phrases of three to five syllables, with pauses of 0.6 to 1.0 s between them.
    double t = 0.7;
    // Phrases begin before 8.8 s and syllables before 9.4 s. With at most 0.30 s each, the last
    // one ends before 9.7 s and is not cut off.
    while (t < kDemoSeconds - 1.2) {
        const int syllables = 3 + static_cast<int>(random.next() % 3);
        for (int s = 0; s < syllables && t < kDemoSeconds - 0.6; ++s) {
            const double length = random.between(0.16, 0.30);
            addSyllable(speech, envelope, static_cast<std::size_t>(t * fs), static_cast<std::size_t>(length * fs),
                        random.between(0.6, 1.0) * 0.25, random);
            // Gaps within a phrase are at most 0.09 s, so their middle is under 50 ms from speech
            // and they do not count as pauses.
            t += length + random.between(0.05, 0.09);
        }
        t += random.between(0.6, 1.0);
    }

    DemoSignal signal;
    signal.regions.assign(frames, DemoRegion::between);
    // Distance to the nearest speech, forwards and backwards, decides the pause frames.
    const auto margin = static_cast<std::size_t>(kPauseMargin * fs);
    // The value `frames` stands for no speech on that side. It exceeds any real distance, so the
    // stretches before the first and after the last syllable can be pauses too.
    std::vector<std::size_t> sinceSpeech(frames, frames);
    std::size_t last = frames;
    for (std::size_t i = 0; i < frames; ++i) {
        if (envelope[i] > 0.0) last = i;
        sinceSpeech[i] = last == frames ? frames : i - last;
    }
    last = frames;
    double voicedPower = 0.0;
    std::size_t voicedCount = 0;
    // The decrement inside the condition lets the unsigned index reach 0 and stop without
    // wrapping.
    for (std::size_t i = frames; i-- > 0;) {
        if (envelope[i] > 0.0) last = i;
        const std::size_t untilSpeech = last == frames ? frames : last - i;
        // With speech ending at frame 10000 and resuming at 16000, the pause runs from frame 12400
        // to 13600.
        if (std::min(sinceSpeech[i], untilSpeech) >= margin) signal.regions[i] = DemoRegion::pause;
        if (envelope[i] >= kVoicedLevel) {
            // Cannot overwrite a pause: a frame with any envelope is at distance 0 from speech.
            // Ramp frames below half level stay `between`.
            signal.regions[i] = DemoRegion::voiced;
            voicedPower += speech[i] * speech[i];
            ++voicedCount;
        }
    }

    // The noise, scaled against the voiced level: white hiss per channel and a shared hum.
    const double voicedRms = std::sqrt(voicedPower / static_cast<double>(std::max<std::size_t>(voicedCount, 1)));
    // 25 dB below the voiced RMS is a factor of about 0.056.
    const double hissRms = voicedRms * std::pow(10.0, -kDemoSnrDb / 20.0);
    const double humRms = kHumToHiss * hissRms;
    const std::array<double, 3> humShape = {1.0, 0.5, 0.25};
    double humShapePower = 0.0;
    // The three partials sum to a power of 0.65625; dividing by its root gives the hum exactly the
    // wanted RMS.
    for (const double a : humShape) humShapePower += 0.5 * a * a;
    const double humScale = humRms / std::sqrt(humShapePower);
    // Each channel has its own generator, so the hiss differs between them, while the hum is the
    // same in both.
    std::array<Random, kDemoChannels> hiss = {Random(0x1111), Random(0x2222)};
    constexpr std::size_t kSecondChannelDelay = 11;  // a little spacing between the two channels

    signal.noisy.resize(frames * kDemoChannels);
    for (std::size_t i = 0; i < frames; ++i) {
        const double time = static_cast<double>(i) / fs;
        double hum = 0.0;
        for (std::size_t h = 0; h < humShape.size(); ++h) {
            hum += humShape[h] * std::sin(kTwoPi * 50.0 * static_cast<double>(h + 1) * time + 0.7 * static_cast<double>(h));
        }
        hum *= humScale;
        // The second channel hears the voice at 0.8 of the level and 11 samples, about 0.23 ms,
        // later; its first 11 frames have no voice.
        const double voice[kDemoChannels] = {speech[i], i >= kSecondChannelDelay ? 0.8 * speech[i - kSecondChannelDelay] : 0.0};
        for (std::size_t ch = 0; ch < kDemoChannels; ++ch) {
            const double value = voice[ch] + hum + hissRms * hiss[ch].gaussian();
            signal.noisy[i * kDemoChannels + ch] = static_cast<float>(value);
        }
    }
    return signal;
}

// Both vectors must hold at least kDemoChannels samples for each region entry. Frames marked
// `between` enter neither sum, so the ramps do not blur the figures.
DemoLevels measureDemo(const std::vector<DemoRegion>& regions, const std::vector<float>& input,
                       const std::vector<float>& output) {
    double pauseIn = 0.0;
    double pauseOut = 0.0;
    double voicedIn = 0.0;
    double voicedOut = 0.0;
    std::size_t pauseCount = 0;
    for (std::size_t i = 0; i < regions.size(); ++i) {
        for (std::size_t ch = 0; ch < kDemoChannels; ++ch) {
            const double x = input[i * kDemoChannels + ch];
            const double y = output[i * kDemoChannels + ch];
            if (regions[i] == DemoRegion::pause) {
                pauseIn += x * x;
                pauseOut += y * y;
                // Counts samples, not frames, to match sums that run over both channels.
                ++pauseCount;
            } else if (regions[i] == DemoRegion::voiced) {
                voicedIn += x * x;
                voicedOut += y * y;
            }
        }
    }
    // The floor turns digital silence into -300 dB instead of minus infinity.
    auto db = [](double power) { return 10.0 * std::log10(std::max(power, 1e-30)); };
    DemoLevels levels;
    const double n = static_cast<double>(std::max<std::size_t>(pauseCount, 1));
    levels.pauseBeforeDb = db(pauseIn / n);
    levels.pauseAfterDb = db(pauseOut / n);
    // No count is needed, as both sums cover the same samples and it would cancel out. Half the
    // energy gives about -3 dB.
    levels.voicedChangeDb = db(voicedOut) - db(voicedIn);
    return levels;
}

}  // namespace hushmark::cli
