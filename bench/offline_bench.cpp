// Whole offline job through the plug-in's entry point and dispatcher, as an editor runs it:
// 10 minutes (by default) of generated noisy stereo speech-like audio at 48 kHz.
//
// The host generates the input on the fly for every read block and checksums the output as it
// is written, so it holds no audio of its own and the peak memory is the plug-in's. Prints the
// wall time of the run, its speed relative to real time, and the peak resident memory
// (getrusage ru_maxrss) against the bound of 64 MB, whatever the length (the run keeps a few frames
// per channel), and 8 MB more for every thread beyond the first (each keeps about two frames of a
// channel in flight, 2.5 MB each at the defaults, and a workspace of about 2 MB).
//
//   offline_bench [--minutes M] [--signal speech|steady] [--plugin path] [--threads N]
//
// --threads: the plug-in's threads (0, the default: its own choice, the machine's cores).
//
// "steady" is stationary noise alone: no segment is noise-only, every frame waits to the end and
// is read again then, to come out as it went in.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "plugin/available_cores.h"
#include "tests/plugin/memory_host.h"

namespace {

using hushmark::testing::MemoryHost;
using hushmark::testing::PluginLibrary;

constexpr double kSampleRate = 48000.0;

// Counter-based white noise in [-1, 1): the same value for the same channel and position,
// whichever block asks for it.
float noiseAt(std::int32_t channel, std::int64_t position) {
    std::uint64_t z = static_cast<std::uint64_t>(position) * 2 + static_cast<std::uint64_t>(channel) + 0x9E3779B97F4A7C15ull;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    return static_cast<float>(static_cast<double>(z >> 11) * (2.0 / 9007199254740992.0) - 1.0);
}

// Speech-like: syllables of voiced harmonic sound (a pitch that glides, a few formant-weighted
// harmonics) with pauses between words, over steady hiss and a little 50 Hz hum.
float speechAt(std::int32_t channel, std::int64_t position) {
    const double t = static_cast<double>(position) / kSampleRate;
    const double syllable = 0.22;                                  // seconds
    const auto index = static_cast<std::int64_t>(t / syllable);
    const double phase = t / syllable - static_cast<double>(index);
    const bool pause = (index % 7 == 3) || (index % 11 == 5) || (index % 4 == 0 && phase > 0.5);
    double voice = 0.0;
    if (!pause) {
        const double envelope = std::sin(std::numbers::pi * phase);
        const double pitch = 110.0 + 25.0 * static_cast<double>(index % 5) + 20.0 * phase + 8.0 * channel;
        for (int h = 1; h <= 12; ++h) {
            const double f = pitch * h;
            const double formant = 1.0 / (1.0 + std::pow((f - 700.0) / 300.0, 2)) +
                                   0.5 / (1.0 + std::pow((f - 1500.0) / 400.0, 2));
            voice += formant * std::sin(2.0 * std::numbers::pi * f * t);
        }
        voice *= 0.25 * envelope * envelope;
    }
    const double hum = 0.004 * std::sin(2.0 * std::numbers::pi * 50.0 * t);
    return static_cast<float>(voice + hum + 0.01 * noiseAt(channel, position));
}

// A "Vm...:" figure of /proc/self/status in kilobytes (VmRSS resident now, VmPeak the peak of
// the address space, which is what a 32-bit host runs out of).
std::int64_t statusKilobytes(const char* key) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::size_t length = std::strlen(key);
    while (std::getline(status, line)) {
        if (line.compare(0, length, key) == 0) return std::stoll(line.substr(length));
    }
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    double minutes = 10.0;
    std::string signal = "speech";
    std::string plugin = HUSHMARK_PLUGIN_PATH;
    std::int32_t threads = 0;
    if (argc % 2 == 0) {
        std::fprintf(stderr, "usage: offline_bench [--minutes M] [--signal speech|steady] [--plugin path] [--threads N]\n");
        return 2;
    }
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--minutes") == 0) {
            minutes = std::stod(argv[i + 1]);
        } else if (std::strcmp(argv[i], "--signal") == 0) {
            signal = argv[i + 1];
        } else if (std::strcmp(argv[i], "--plugin") == 0) {
            plugin = argv[i + 1];
        } else if (std::strcmp(argv[i], "--threads") == 0) {
            threads = std::stoi(argv[i + 1]);
        } else {
            std::fprintf(stderr, "offline_bench: unknown option %s\n", argv[i]);
            return 2;
        }
    }
    const bool steady = signal == "steady";
    const std::int32_t channels = 2;
    const auto length = static_cast<std::int64_t>(minutes * 60.0 * kSampleRate);

    PluginLibrary library(plugin.c_str());
    if (library.entry() == nullptr) {
        std::fprintf(stderr, "offline_bench: cannot load %s\n", plugin.c_str());
        return 1;
    }
    MemoryHost host(channels, length, kSampleRate, [steady](std::int32_t ch, std::int64_t position, std::span<float> out) {
        for (std::size_t i = 0; i < out.size(); ++i) {
            const std::int64_t q = position + static_cast<std::int64_t>(i);
            out[i] = steady ? 0.1f * noiseAt(ch, q) : speechAt(ch, q);
        }
    });
    host.recordWriteSamples = false;
    host.keepOutput = false;
    // Checksum of the output file: only the last write of a block counts, since the host keeps
    // what was written last at each position.
    std::vector<double> pending(channels, 0.0), total(channels, 0.0);
    double pendingPosition = -1.0;
    std::int64_t written = 0, pendingCount = 0, nonFinite = 0;
    host.sink = [&](std::int32_t ch, std::int64_t position, std::span<const float> block) {
        if (static_cast<double>(position) != pendingPosition) {
            for (std::int32_t c = 0; c < channels; ++c) total[c] += pending[c];
            written += pendingCount;
            pendingPosition = static_cast<double>(position);
        }
        double sum = 0.0;
        for (std::size_t i = 0; i < block.size(); ++i) {
            if (!std::isfinite(block[i])) ++nonFinite;
            sum += static_cast<double>(block[i]) * static_cast<double>((position + static_cast<std::int64_t>(i)) % 997 + 1);
        }
        pending[ch] = sum;
        pendingCount = static_cast<std::int64_t>(block.size());
    };
    if (host.create(library.entry()) == nullptr) {
        std::fprintf(stderr, "offline_bench: the plug-in made no effect\n");
        return 1;
    }
    host.readBlock = 8192;
    host.writeBlock = 8192;
    if (threads != 0 && !host.setRunOptions(0, threads)) {
        std::fprintf(stderr, "offline_bench: the plug-in did not take the thread count\n");
        return 1;
    }
    host.notify();
    host.makeTasks();
    host.prepare();
    const std::int64_t before = statusKilobytes("VmRSS:");
    const std::int64_t addressBefore = statusKilobytes("VmPeak:");

    const auto start = std::chrono::steady_clock::now();
    const bool ok = host.run();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (std::int32_t c = 0; c < channels; ++c) total[c] += pending[c];
    written += pendingCount;
    const std::int64_t addressPeak = statusKilobytes("VmPeak:");
    host.close();

    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double peakMB = static_cast<double>(usage.ru_maxrss) / 1024.0;
    const double decodedMB = static_cast<double>(channels) * static_cast<double>(length) * 4.0 / (1024.0 * 1024.0);
    const std::int32_t usedThreads =
        threads != 0 ? threads : static_cast<std::int32_t>(std::min(hushmark::availableCores(), 16u));
    const double boundMB = 64.0 + 8.0 * (usedThreads - 1);
    const double audioSeconds = static_cast<double>(length) / kSampleRate;

    std::printf("signal               %s, %d channels, %.1f min at %.0f Hz (%" PRId64 " samples per channel)\n",
                signal.c_str(), channels, minutes, kSampleRate, length);
    std::printf("run answered         %s; %zu reads, %zu writes, %" PRId64 " samples per channel written, %" PRId64
                " not finite\n",
                ok ? "true" : "false", host.reads.size(), host.writes.size(), written, nonFinite);
    std::printf("checksum             %.9e %.9e\n", total[0], total[1]);
    std::printf("threads              %d%s\n", usedThreads, threads == 0 ? " (the plug-in's choice)" : "");
    std::printf("wall time            %.2f s\n", seconds);
    std::printf("speed                %.1f x real time\n", audioSeconds / seconds);
    std::printf("peak memory          %.1f MiB (resident before the run %.1f MiB)\n", peakMB,
                static_cast<double>(before) / 1024.0);
    std::printf("address space        peak %.1f MiB (before the run %.1f MiB)\n", static_cast<double>(addressPeak) / 1024.0,
                static_cast<double>(addressBefore) / 1024.0);
    std::printf("bound                %.0f MiB whatever the length, for these threads (decoded audio %.1f MiB): %s\n", boundMB, decodedMB,
                peakMB < boundMB ? "below" : "ABOVE");
    return ok && written == length && nonFinite == 0 ? 0 : 1;
}
