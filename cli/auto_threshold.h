// The automatic detection threshold: one value per file, chosen from what the detector saw and
// from the levels of the segments it saw it in.
//
// Input: for every channel, the detector's margin of every segment (the figure it compares with
// the threshold: a segment is taken as noise exactly when margin >= threshold; -infinity for a
// segment that no threshold takes), grouped by frame, each segment's mean power in the input and
// the mean powers of short passages of it.
// The margins do not depend on the threshold, so one analysing pass tells, for every threshold,
// which segments each frame would take and how loud they are.
//
// The rule, derived from the quality benchmark's design material (bench/quality, README):
//
// 1. The pause cluster. A frame's best margin, the largest margin of its segments, tells how
//    clearly its quietest passage stands out as noise against the frame's loud segments. In a
//    channel under steady noise, the frames that hold a pause have best margins that cluster near
//    one value, which falls as the SNR falls; frames without a pause fall below the cluster. Per
//    channel the rule takes the 0.9 quantile of the frames' best margins and steps 1 dB below it;
//    the value is not capped (at high SNR the cluster lies near +10 dB, and a lower value would
//    take segments less flat than the pauses).
//    A frame's last segment is left out when it runs past the frame's end: completed with zeros,
//    it is flatter for its shorter window, not for holding noise. A channel with no candidate at
//    all (digital silence), or whose value lies below -12 dB, has no value.
// 2. Levels. Each frame's noise floor is the 0.07 quantile of the powers of the segments within
//    4 s of it (a pause of a few tenths of a second in that stretch is enough, and a noise whose
//    level drifts is followed; a recording cut to a few seconds that starts with speech may pause
//    for less than a tenth of its time, and a higher quantile then lies in the speech); digital
//    silence does not count. Fast speech may pause for less than a segment (4800 samples last
//    0.3 s at 16 kHz): then no segment holds the noise alone, and the quietest segments hold the
//    ends of words. The same quantile of the powers of short passages (about 40 ms) near the
//    frame finds the gaps between the words. Under steady noise it lies a few dB below the
//    segments' (2.2 dB at most on the benchmark's material, for brown noise, whose power lies in
//    its lowest frequencies; more for a rumble almost wholly below 40 Hz, of which a passage holds
//    about a cycle); where it lies more than 6 dB below, the segments' floor holds sound, and the
//    frame's floor is the passages'. A channel's level contrast is how far its loud segments (the 0.9
//    quantile of the powers) lie above the median floor: about the SNR under steady noise. A
//    channel whose contrast is below 1 dB has no pauses to find (a steady tone, noise alone) and
//    no value.
// 3. The file's threshold starts at the smallest value over the channels (so that every channel
//    finds noise). A file in which no channel keeps a value gets the plug-in's default, 5 (or
//    more, by step 6).
// 4. Care at high contrast. Where a channel's contrast is 20 dB or more, there is little noise to
//    remove and a noise profile that holds speech removes speech everywhere: a segment of quiet
//    speech that the detector finds as flat as the pauses (a fricative, the fading end of a
//    word) costs more than all the noise the cleaning takes away. In such a channel the threshold
//    rises, as far as needed, so that:
//    a. no segment it takes is more than 6 dB louder than its frame's floor (speech with more
//       power than the noise under it);
//    b. the first frame that takes anything takes at least two segments: the first profile is
//       used as it is (and for every frame that waited for it), and one segment's spectrum is too
//       uneven an estimate of the noise.
//    Both only ever raise the threshold (a higher one takes a subset), so the rule ends; it may
//    end above every margin of the channel, which then comes out unchanged.
//    Below 20 dB the speech that the detector takes is hardly louder than the noise, and removing
//    the noise gains more than the speech it costs: the pause cluster stands.
// 5. A careful channel left with nothing. Step 4 raises the threshold above every loud segment it
//    takes, so one loud segment with a high margin (a fricative, a fading vowel) can leave a
//    channel with its pauses untouched. What matters to the cleaning is not that no loud segment
//    is taken but the profile made from what is taken: the engine makes the profile from the
//    first frame that takes anything and blends each later frame's estimate into it at one fifth.
//    The rule models that profile in levels: a frame's estimate is the mean amplitude of the
//    segments it takes (the square root of each one's power over the frame's floor), the first
//    estimate is the profile, each later one is blended in as the engine does (0.8 and 0.2). A
//    threshold is acceptable when, in every careful channel, the modelled profile never lies more
//    than 5 dB above the floors (the floor lies near the bottom of the noise's own spread of
//    levels, so the mean of what a pause takes lies above it), the first profile is made from two
//    segments at least (as in b), and the segments taken cover a second of the channel at least
//    (their hops added up: a profile from a few tenths of a second of pause is a poor estimate,
//    and at high SNR that costs more than the noise it removes). Of the margins from 3 dB below
//    the start (step 3) up to the step 4 threshold, the one nearest the start that is acceptable
//    becomes the threshold (of two as near, the higher); when none is, the step 4 threshold
//    stands and the channel is unchanged. The test is on the profile, not on the segments that
//    step 4 reads one by one: a threshold near the floor that takes two segments is not enough (a
//    first profile made of one frame's speech passes that as readily as one made of pauses), and
//    a loud segment in a frame that takes many pauses adds little. The model reads only levels;
//    it knows nothing of the spectra, so a loud segment whose power lies where the noise is weak
//    (speech under a band-limited fan) does more harm than its level tells.
// 6. Pauses of digital silence. The noise a recording carries never falls to digital silence.
//    Where digital silence lies between a channel's sounds in most of its frames (more than half
//    of those between its first sound and its last), or takes so much of the time between them
//    that the floor over it, taken as step 2 takes a frame's (the 0.07 quantile of the segments'
//    powers), is silence, the channel's pauses hold nothing to remove, and whatever the detector
//    takes is sound: quiet syllables in the frames without a pause (synthetic speech, a
//    voice-over edited or gated to silence between its phrases). Such a channel has no value, and
//    the threshold lies above every finite margin of it, so that it comes out as it went in; as
//    in step 4, that may leave another channel of the file unchanged too, and step 5 looks no
//    lower. Silence before the first sound and after the last (an export's lead-in and tail)
//    does not count, nor do a few gaps (clips joined with silence between them, whose own pauses
//    hold their noise).
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

namespace hushmark::cli {

struct ChannelMargins {
    // Every segment's margin in frame order, and the number of segments of each frame.
    std::vector<float> margins;
    std::vector<std::int32_t> frameSegments;
    std::vector<std::int32_t> frameLengths;  // samples of each frame
    std::vector<std::int64_t> frameStarts;   // file position of each frame's first sample
    std::int32_t segmentLength = 4800;
    std::int32_t hop = 3200;                 // segment length minus overlap
    double sampleRate = 48000.0;
    // Each segment's mean power in the input (its samples within its frame), in the order of the
    // margins; 0 for digital silence. Empty: levels unknown, steps 2 and 4 are left out.
    std::vector<double> segmentPowers;
    // The mean power of each short passage: passageLength samples each from position 0, the last
    // one up to the channel's end. Empty: the floors are the segments' alone (step 2).
    std::vector<double> passagePowers;
    std::int64_t passageLength = 0;
};

// Where segment k of frame j lies: [start, end) in file positions, within the frame.
struct SegmentSpan {
    std::int64_t start = 0;
    std::int64_t end = 0;
};
SegmentSpan segmentSpan(const ChannelMargins& channel, std::size_t frame, std::int32_t k);

struct AutoThresholdRule {
    float defaultThreshold = 5.0f;  // the plug-in's own default: kept when no channel has a value
    double quantile = 0.9;          // of the frames' best margins
    double stepBelow = 1.0;         // dB below that quantile
    double lowest = -12.0;          // a channel whose value lies below this has none
    double floorSeconds = 4.0;      // a frame's floor: from the segments this close to it
    double floorQuantile = 0.07;    // of their powers
    double passageSeconds = 0.04;   // the short passages' length, about
    double passageGap = 6.0;        // dB: a segment floor this far above the passages' holds sound
    double loudQuantile = 0.9;      // the loud segments' power, for the contrast
    double leastContrast = 1.0;     // dB: below it a channel has no pauses
    double carefulContrast = 20.0;  // dB: from it on, the threshold takes only segments near the floor
    double nearFloor = 6.0;         // dB above the frame's floor
    std::int32_t firstSegments = 2; // segments the first profile is made from, at least
    double profileLevel = 5.0;      // dB: step 5's modelled profile stays this close to the floors
    double fallbackSeconds = 1.0;   // step 5: segments covering this much of each careful channel
    double fallbackBelow = 3.0;     // dB: how far below the start step 5 looks, at most
};

// Step 5's model of the noise profile that threshold t makes in a channel: the largest ratio of
// its amplitude to the frames' floors (see the rule), the segments the first profile is made from
// and the segments taken over the channel. Ratio 0 when nothing is taken or levels are unknown.
struct ProfileModel {
    double worst = 0.0;
    std::size_t firstTaken = 0;
    std::size_t taken = 0;
};
ProfileModel modelProfile(const ChannelMargins& channel, float t, const AutoThresholdRule& rule = {});

// The short passages' length in samples at `rate`: rule.passageSeconds in whole blocks of `block`
// samples, from one block to the whole channel (`frames`), whatever rate it is given.
std::int64_t passageLength(double rate, std::int64_t block, std::int64_t frames, const AutoThresholdRule& rule = {});

// Each frame's floor (mean power; not a number for a frame with only digitally silent segments
// near it), and the channel's level contrast in dB (not a number without levels).
std::vector<double> frameFloors(const ChannelMargins& channel, const AutoThresholdRule& rule = {});
double levelContrast(const ChannelMargins& channel, const AutoThresholdRule& rule = {});

// Step 6: whether the channel's pauses are digital silence (false without levels and for a
// channel of digital silence only).
bool silentBetweenSounds(const ChannelMargins& channel, const AutoThresholdRule& rule = {});

// Steps 1, 2 and 6: each channel's value (not a number when it has none).
std::vector<double> channelValues(const std::vector<ChannelMargins>& channels, const AutoThresholdRule& rule = {});

// The threshold for the whole file. Deterministic: depends on the margins and levels alone.
// `stop`, where given, is asked between the candidates of steps 4 and 5 (with short frames there
// may be hundreds of thousands); once it answers true the choice ends at once with a value that
// is not to be used (the program asks it whether the user interrupted the run).
float chooseThreshold(const std::vector<ChannelMargins>& channels, const AutoThresholdRule& rule = {},
                      const std::function<bool()>& stop = {});

}  // namespace hushmark::cli
