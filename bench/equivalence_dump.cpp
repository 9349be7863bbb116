// Output equivalence between two builds of the engine: the noise flags of every frame of every
// channel and the cleaned samples, as the offline run produces them.
//
//   hushmark_equivalence file IN DUMP [--threshold T] [--frame-length F] [--segment-length L]
//                                     [--segment-overlap O]
//       runs every channel of the sound file IN (read as floats through libsndfile, as the
//       hushmark program reads it) and writes the flags and the cleaned channels to DUMP;
//   hushmark_equivalence suite DUMP
//       the same for a fixed set of generated cases: the signals and parameter ranges that the
//       test suite feeds the engine (random segment lengths, overlaps, thresholds and sample
//       rates as in the frame processor's property test, very short frames, digital silence,
//       a channel that waits for a later frame's profile);
//   hushmark_equivalence program DUMP OUT
//       checks that the cleaned channels in DUMP (of a `file` job) are exactly the samples of
//       the sound file OUT, the result of `hushmark denoise --float` on the same input;
//   hushmark_equivalence compare DUMP-A DUMP-B
//       compares two dumps: the flags must be identical in every frame, and every sample must
//       lie within 1e-6 of its case's input peak. Prints the largest difference (absolute and
//       relative to the peak) and where it is; exit code 0 when both hold, 1 otherwise.
//
// Each channel runs as the offline run runs it: frames of F samples that share 960 samples with
// their neighbours, each handed to processFrame when complete, the profile and the latest
// estimate copied from each frame into the next, deferred frames handed back (pending again,
// so analysed again, as the run does) when the frame after the first profile-making frame
// completes, and the frames cross-faded by the run's own ChannelAssembly. For a whole-file job
// the result is the sample sequence that `hushmark denoise --float` writes, which the script
// bench/check_equivalence.sh confirms on every file it compares.
//
// The program relies only on the engine's and the frame assembly's interfaces (the band table
// included), so the same source builds against any engine that has them (bench/check_equivalence.sh
// does that for a build without the benchmarks).
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/noise_engine.h"
#include "plugin/frame_assembly.h"

namespace {

using hushmark::BandEdges;
using hushmark::BandShapeTable;
using hushmark::ChannelAssembly;
using hushmark::ChannelNoiseState;
using hushmark::FrameLayout;
using hushmark::kFrameDeferred;
using hushmark::kFramePending;
using hushmark::NoiseEngine;

struct Parameters {
    float threshold = 5.0f;
    std::int32_t frameLength = 96000;
    std::int32_t segmentLength = 4800;
    std::int32_t segmentOverlap = 1600;
};

// One job: planar input channels, the parameters and the sample rate.
struct Case {
    std::string name;
    double sampleRate = 48000.0;
    Parameters parameters;
    std::vector<std::vector<float>> channels;
};

// What a job produced: per channel, the flags of each frame, and the cleaned channel.
struct ChannelResult {
    std::vector<std::vector<std::int32_t>> frameFlags;
    std::vector<float> samples;
};

void copyHalf(std::vector<float>& target, const std::vector<float>& source, std::int32_t half) {
    const auto n = std::min(static_cast<std::size_t>(std::max(half, 0)), source.size());
    target.assign(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(n));
}

void handOver(ChannelNoiseState& target, const ChannelNoiseState& from) {
    const std::int32_t half = from.fftSize / 2;
    copyHalf(target.profile, from.profile, half);
    copyHalf(target.smoothedNoise, from.smoothedNoise, half);
    copyHalf(target.detailRatio, from.detailRatio, half);
    copyHalf(target.meanNoise, from.meanNoise, half);
}

ChannelResult runChannel(const std::vector<float>& input, double sampleRate, const Parameters& p) {
    const NoiseEngine engine;
    const BandEdges edges = hushmark::bandEdgesAt(sampleRate);
    const BandShapeTable& shapes = hushmark::kBandShapes;
    const auto length = static_cast<std::int32_t>(input.size());
    const std::int32_t frameLength = std::min(p.frameLength, length);
    const FrameLayout layout = hushmark::makeFrameLayout(length, frameLength);

    std::vector<ChannelNoiseState> frames(static_cast<std::size_t>(layout.frameCount));
    std::vector<std::int32_t> counts(frames.size());
    ChannelResult result;
    result.frameFlags.resize(frames.size());
    const auto process = [&](std::size_t f, bool first) {
        frames[f] = engine.processFrame(std::move(frames[f]), counts[f], edges, shapes, p.segmentLength,
                                        p.segmentOverlap, p.threshold);
        if (first) result.frameFlags[f] = frames[f].noiseFlags;
    };
    for (std::int32_t k = 0; k < layout.frameCount; ++k) {
        const auto f = static_cast<std::size_t>(k);
        counts[f] = layout.frameSampleCount(k);
        const auto start = static_cast<std::ptrdiff_t>(layout.frameStart(k));
        frames[f].samples.assign(input.begin() + start, input.begin() + start + counts[f]);
        frames[f].status = kFramePending;
        if (k > 0) {
            const ChannelNoiseState& previous = frames[f - 1];
            frames[f].profileValid = previous.profileValid;
            if (previous.profileValid == 1) {
                handOver(frames[f], previous);
                for (std::size_t m = 0; m < f; ++m) {
                    if (frames[m].status != kFrameDeferred) continue;
                    frames[m].status = kFramePending;
                    frames[m].profileValid = 1;
                    handOver(frames[m], previous);
                    process(m, false);
                }
            }
        }
        process(f, true);
    }

    ChannelAssembly assembly(layout);
    for (std::int32_t k = 0; k < layout.frameCount; ++k) {
        const auto f = static_cast<std::size_t>(k);
        std::span<const float> next;
        if (k + 1 < layout.frameCount) next = frames[f + 1].samples;
        assembly.fold(k, frames[f].samples, next);
    }
    const auto out = assembly.samples();
    result.samples.assign(out.begin(), out.end());
    return result;
}

// Dump layout, all little-endian 32-bit words: case count; per case: name length and name,
// channel count, input peak (float), then per channel: frame count, per frame the flag count
// and the flags, then the sample count and the samples.
class Writer {
public:
    explicit Writer(const std::string& path) : out_(path, std::ios::binary) {
        if (!out_) throw std::runtime_error("cannot write " + path);
    }
    void word(std::int32_t v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
    void number(float v) { out_.write(reinterpret_cast<const char*>(&v), sizeof v); }
    void text(const std::string& s) {
        word(static_cast<std::int32_t>(s.size()));
        out_.write(s.data(), static_cast<std::streamsize>(s.size()));
    }
    void floats(const std::vector<float>& v) {
        word(static_cast<std::int32_t>(v.size()));
        out_.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
    }
    void finish() {
        out_.close();
        if (!out_) throw std::runtime_error("writing the dump failed");
    }

private:
    std::ofstream out_;
};

class Reader {
public:
    explicit Reader(const std::string& path) : in_(path, std::ios::binary) {
        if (!in_) throw std::runtime_error("cannot read " + path);
    }
    std::int32_t word() {
        std::int32_t v = 0;
        read(&v, sizeof v);
        return v;
    }
    float number() {
        float v = 0;
        read(&v, sizeof v);
        return v;
    }
    std::string text() {
        std::string s(static_cast<std::size_t>(word()), '\0');
        read(s.data(), s.size());
        return s;
    }
    std::vector<float> floats() {
        std::vector<float> v(static_cast<std::size_t>(word()));
        read(v.data(), v.size() * sizeof(float));
        return v;
    }

private:
    void read(void* p, std::size_t n) {
        in_.read(static_cast<char*>(p), static_cast<std::streamsize>(n));
        if (!in_) throw std::runtime_error("the dump ends early");
    }
    std::ifstream in_;
};

float peakOf(const Case& c) {
    float peak = 0.0f;
    for (const auto& ch : c.channels)
        for (float x : ch) peak = std::max(peak, std::fabs(x));
    return peak;
}

void dumpCases(const std::vector<Case>& cases, const std::string& path) {
    Writer w(path);
    w.word(static_cast<std::int32_t>(cases.size()));
    for (const Case& c : cases) {
        w.text(c.name);
        w.word(static_cast<std::int32_t>(c.channels.size()));
        w.number(peakOf(c));
        for (const auto& input : c.channels) {
            const ChannelResult r = runChannel(input, c.sampleRate, c.parameters);
            w.word(static_cast<std::int32_t>(r.frameFlags.size()));
            for (const auto& flags : r.frameFlags) {
                w.word(static_cast<std::int32_t>(flags.size()));
                for (std::int32_t f : flags) w.word(f);
            }
            w.floats(r.samples);
        }
    }
    w.finish();
}

Case readSoundFile(const std::string& path, const Parameters& parameters) {
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) throw std::runtime_error(path + ": " + sf_strerror(nullptr));
    std::vector<float> interleaved(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
    const sf_count_t got = sf_readf_float(file, interleaved.data(), info.frames);
    sf_close(file);
    if (got != info.frames) throw std::runtime_error(path + ": short read");
    Case c{path, static_cast<double>(info.samplerate), parameters, {}};
    c.channels.assign(static_cast<std::size_t>(info.channels), std::vector<float>(static_cast<std::size_t>(info.frames)));
    for (sf_count_t i = 0; i < info.frames; ++i)
        for (int ch = 0; ch < info.channels; ++ch)
            c.channels[static_cast<std::size_t>(ch)][static_cast<std::size_t>(i)] =
                interleaved[static_cast<std::size_t>(i) * static_cast<std::size_t>(info.channels) + static_cast<std::size_t>(ch)];
    return c;
}

// The generated cases: the shapes of input the test suite gives the engine.
std::vector<Case> suiteCases() {
    std::vector<Case> cases;
    std::mt19937 rng(977);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::normal_distribution<float> gauss(0.0f, 1.0f);

    // Tone bursts under hiss, a channel that waits for a later frame's profile (the Windows
    // comparison job's signal), at the default parameters.
    {
        Case c{"bursts-default", 48000.0, {}, {}};
        constexpr std::size_t kLength = 300000;
        for (int ch = 0; ch < 2; ++ch) {
            std::uint32_t state = 0x5A454C70u + static_cast<std::uint32_t>(ch);
            std::vector<float> x(kLength);
            for (std::size_t i = 0; i < kLength; ++i) {
                state = state * 1664525u + 1013904223u;
                const double noise = static_cast<double>(state >> 8) / 8388608.0 - 1.0;
                const double t = static_cast<double>(i) / 48000.0;
                const double gate = ch == 1 && i < 200000 ? 1.0 : (std::fmod(t, 0.5) < 0.3 ? 1.0 : 0.0);
                const double f0 = ch == 0 ? 220.0 : 330.0;
                const double tone = 0.5 * std::sin(2 * std::numbers::pi * f0 * t) +
                                    0.2 * std::sin(2 * std::numbers::pi * 3 * f0 * t + 0.3) +
                                    0.1 * std::sin(2 * std::numbers::pi * 7.1 * f0 * t + 1.1);
                x[i] = static_cast<float>(gate * tone * (0.8 + 0.2 * std::sin(2 * std::numbers::pi * 1.3 * t)) +
                                          0.03 * noise);
            }
            c.channels.push_back(std::move(x));
        }
        cases.push_back(std::move(c));
    }

    // Random parameter sets inside the engine's domain, three frames each, as in the frame
    // processor's property test: segment lengths 2 .. 3000 (every transform length from 4 to
    // 8192), any overlap, thresholds from -1e6 to 1e6, 16, 44.1 and 96 kHz, bursts, a silent
    // stretch, noise levels over 40 dB.
    const float thresholds[] = {0.0f, -3.0f, 5.0f, 1e6f, -1e6f};
    for (int trial = 0; trial < 80; ++trial) {
        Parameters p;
        p.segmentLength = static_cast<std::int32_t>(std::lround(std::exp(unit(rng) * std::log(3000.0 / 2.0)) * 2.0));
        p.segmentOverlap = static_cast<std::int32_t>(std::floor(unit(rng) * p.segmentLength));
        const std::int32_t hop = p.segmentLength - p.segmentOverlap;
        p.threshold = trial % 6 == 5 ? static_cast<float>(unit(rng) * 20.0 - 10.0) : thresholds[trial % 5];
        p.frameLength = std::max<std::int32_t>(961 + 40, std::min(8 * p.segmentLength, p.segmentOverlap + 64 * hop));
        const double rate = trial % 3 == 0 ? 16000.0 : (trial % 3 == 1 ? 44100.0 : 96000.0);
        const auto length = static_cast<std::int32_t>(p.frameLength + 1 + std::floor(unit(rng) * 3.0 * p.frameLength));
        Case c{"random-" + std::to_string(trial) + "-L" + std::to_string(p.segmentLength) + "-O" +
                   std::to_string(p.segmentOverlap),
               rate, p, {}};
        std::vector<float> x(static_cast<std::size_t>(length));
        const float noise = static_cast<float>(std::exp(unit(rng) * 10.0 - 8.0));
        const double pitch = 50.0 + unit(rng) * 400.0;
        for (std::int32_t i = 0; i < length; ++i) {
            const double phase = static_cast<double>(i % p.frameLength) / p.frameLength;
            const bool burst = std::fmod(phase * 3.0, 1.0) < 0.4;
            const bool silent = (i / p.frameLength) == 1 && phase < 0.3;
            const double tone = burst ? 0.5 * std::sin(2.0 * std::numbers::pi * pitch * i / rate) : 0.0;
            x[static_cast<std::size_t>(i)] = silent ? 0.0f : static_cast<float>(tone) + noise * gauss(rng);
        }
        c.channels.push_back(std::move(x));
        cases.push_back(std::move(c));
    }

    // Segment lengths that are powers of two and the largest one, at the default frame length.
    for (const std::int32_t L : {1024, 4096, 8192, 65536}) {
        Case c{"pow2-L" + std::to_string(L), 48000.0, {}, {}};
        c.parameters.segmentLength = L;
        c.parameters.segmentOverlap = L / 3;
        c.parameters.frameLength = std::max(96000, 3 * L);
        std::vector<float> x(static_cast<std::size_t>(2 * c.parameters.frameLength + 12345));
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double t = static_cast<double>(i) / 48000.0;
            const double voice = std::fmod(t, 0.7) < 0.35 ? 0.3 * std::sin(2 * std::numbers::pi * 180.0 * t) : 0.0;
            x[i] = static_cast<float>(voice) + 0.01f * gauss(rng);
        }
        c.channels.push_back(std::move(x));
        cases.push_back(std::move(c));
    }

    // Digital silence, then noise; and a file shorter than one segment.
    {
        Case c{"silence-then-noise", 44100.0, {}, {}};
        std::vector<float> x(200000, 0.0f);
        for (std::size_t i = 120000; i < x.size(); ++i) x[i] = 0.05f * gauss(rng);
        c.channels.push_back(std::move(x));
        cases.push_back(std::move(c));
        Case s{"shorter-than-a-segment", 48000.0, {}, {}};
        std::vector<float> y(3000);
        for (float& v : y) v = 0.1f * gauss(rng);
        s.channels.push_back(std::move(y));
        cases.push_back(std::move(s));
    }
    return cases;
}

struct Difference {
    double absolute = 0.0;
    double relative = 0.0;
    std::string where;
};

int compareDumps(const std::string& pathA, const std::string& pathB) {
    Reader a(pathA);
    Reader b(pathB);
    const std::int32_t count = a.word();
    if (b.word() != count) {
        std::printf("different case counts\n");
        return 1;
    }
    Difference largest;
    std::int64_t frames = 0, flagDifferences = 0, samples = 0, identical = 0;
    bool shapeDiffers = false;
    for (std::int32_t c = 0; c < count; ++c) {
        const std::string name = a.text();
        if (b.text() != name) throw std::runtime_error("the dumps hold different cases");
        const std::int32_t channels = a.word();
        if (b.word() != channels) throw std::runtime_error(name + ": different channel counts");
        const double peak = a.number();
        b.number();
        double caseLargest = 0.0;
        for (std::int32_t ch = 0; ch < channels; ++ch) {
            const std::int32_t frameCount = a.word();
            if (b.word() != frameCount) throw std::runtime_error(name + ": different frame counts");
            for (std::int32_t f = 0; f < frameCount; ++f) {
                const std::int32_t n = a.word();
                if (b.word() != n) {
                    shapeDiffers = true;
                    std::printf("%s channel %d frame %d: segment counts differ\n", name.c_str(), ch, f);
                    continue;
                }
                std::string flagsA, flagsB;
                for (std::int32_t i = 0; i < n; ++i) flagsA += static_cast<char>('0' + a.word());
                for (std::int32_t i = 0; i < n; ++i) flagsB += static_cast<char>('0' + b.word());
                ++frames;
                if (flagsA != flagsB) {
                    ++flagDifferences;
                    std::printf("%s channel %d frame %d: flags %s against %s\n", name.c_str(), ch, f, flagsA.c_str(),
                                flagsB.c_str());
                }
            }
            const std::vector<float> x = a.floats();
            const std::vector<float> y = b.floats();
            if (x.size() != y.size()) {
                shapeDiffers = true;
                std::printf("%s channel %d: lengths %zu and %zu\n", name.c_str(), ch, x.size(), y.size());
                continue;
            }
            for (std::size_t i = 0; i < x.size(); ++i) {
                const double d = std::fabs(static_cast<double>(x[i]) - static_cast<double>(y[i]));
                ++samples;
                if (x[i] == y[i] || (std::isnan(x[i]) && std::isnan(y[i]))) ++identical;
                const double rel = peak > 0.0 ? d / peak : d;
                caseLargest = std::max(caseLargest, std::isnan(rel) ? HUGE_VAL : rel);
                if (!(rel <= largest.relative)) {
                    largest = {d, std::isnan(rel) ? HUGE_VAL : rel,
                               name + " channel " + std::to_string(ch) + " sample " + std::to_string(i)};
                }
            }
        }
        if (count > 1 && caseLargest > 0.0)
            std::printf("  %-40s largest difference %.3e of the peak\n", name.c_str(), caseLargest);
    }
    std::printf("cases %d, frames %lld, frames with other flags %lld, samples %lld, identical %lld (%.4f%%)\n", count,
                static_cast<long long>(frames), static_cast<long long>(flagDifferences),
                static_cast<long long>(samples), static_cast<long long>(identical),
                samples > 0 ? 100.0 * static_cast<double>(identical) / static_cast<double>(samples) : 100.0);
    std::printf("largest difference %.3e (%.3e of the input peak)%s%s\n", largest.absolute, largest.relative,
                largest.where.empty() ? "" : " at ", largest.where.c_str());
    const bool ok = !shapeDiffers && flagDifferences == 0 && largest.relative <= 1e-6;
    std::printf("%s\n", ok ? "EQUIVALENT: same flags, every sample within 1e-6 of the peak" : "NOT EQUIVALENT");
    return ok ? 0 : 1;
}

int compareWithProgram(const std::string& dumpPath, const std::string& outputPath) {
    Reader r(dumpPath);
    if (r.word() != 1) throw std::runtime_error(dumpPath + ": not the dump of one file");
    r.text();
    const std::int32_t channels = r.word();
    r.number();
    const Case program = readSoundFile(outputPath, {});
    if (static_cast<std::int32_t>(program.channels.size()) != channels) {
        std::printf("%s: %zu channels, the dump %d\n", outputPath.c_str(), program.channels.size(), channels);
        return 1;
    }
    std::int64_t differing = 0;
    for (std::int32_t ch = 0; ch < channels; ++ch) {
        const std::int32_t frameCount = r.word();
        for (std::int32_t f = 0; f < frameCount; ++f) {
            const std::int32_t n = r.word();
            for (std::int32_t i = 0; i < n; ++i) r.word();
        }
        const std::vector<float> x = r.floats();
        const std::vector<float>& y = program.channels[static_cast<std::size_t>(ch)];
        if (x.size() != y.size()) {
            std::printf("channel %d: %zu samples, the program wrote %zu\n", ch, x.size(), y.size());
            return 1;
        }
        for (std::size_t i = 0; i < x.size(); ++i) differing += x[i] == y[i] ? 0 : 1;
    }
    std::printf("%s: %lld samples differ from the dump's run\n", outputPath.c_str(), static_cast<long long>(differing));
    return differing == 0 ? 0 : 1;
}

int usage() {
    std::fprintf(stderr,
                 "usage: hushmark_equivalence file IN DUMP [--threshold T] [--frame-length F] [--segment-length L] "
                 "[--segment-overlap O]\n       hushmark_equivalence suite DUMP\n"
                 "       hushmark_equivalence program DUMP OUT\n"
                 "       hushmark_equivalence compare DUMP-A DUMP-B\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        if (argc < 3) return usage();
        const std::string mode = argv[1];
        if (mode == "compare" && argc == 4) return compareDumps(argv[2], argv[3]);
        if (mode == "program" && argc == 4) return compareWithProgram(argv[2], argv[3]);
        if (mode == "suite" && argc == 3) {
            dumpCases(suiteCases(), argv[2]);
            return 0;
        }
        if (mode == "file" && argc >= 4) {
            Parameters p;
            for (int i = 4; i + 1 < argc; i += 2) {
                const std::string option = argv[i];
                const double value = std::stod(argv[i + 1]);
                if (option == "--threshold") p.threshold = static_cast<float>(value);
                else if (option == "--frame-length") p.frameLength = static_cast<std::int32_t>(value);
                else if (option == "--segment-length") p.segmentLength = static_cast<std::int32_t>(value);
                else if (option == "--segment-overlap") p.segmentOverlap = static_cast<std::int32_t>(value);
                else return usage();
            }
            dumpCases({readSoundFile(argv[2], p)}, argv[3]);
            return 0;
        }
        return usage();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "hushmark_equivalence: %s\n", e.what());
        return 1;
    }
}
