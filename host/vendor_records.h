/*
 * The records of the plug-in's vendor-specific calls (effVendorSpecific, opcode 50).
 *
 * A host that knows these calls puts one of the tags below in `index` and passes a record that it
 * owns in `ptr`; the plug-in answers 1 when it did what the tag asks, and 0 otherwise. Any other
 * tag answers 0 and touches nothing, so hosts that never ask see no change. Every record starts
 * with its size in bytes, set by the host: the plug-in reads those eight bytes first and never
 * reads or writes beyond the size they give.
 *
 * The records are plain C with fixed-width fields, laid out alike on 32-bit Windows and on x86-64
 * (every 8-byte field sits at a multiple of 8, and every record's size is one); the assertions at
 * the end pin the layout. Byte offsets inside a record count from its first byte.
 */
#ifndef HUSHMARK_HOST_VENDOR_RECORDS_H
#define HUSHMARK_HOST_VENDOR_RECORDS_H

#include <stdint.h>

/* The tags, four characters packed with the first in the most significant byte, as the interface
 * packs unique identifiers: 'ZELa' and 'ZELo'. */
#define ZEL_VENDOR_ANALYSIS 0x5A454C61    /* read what the last run found in one channel */
#define ZEL_VENDOR_RUN_OPTIONS 0x5A454C6F /* set how the next runs go */

/* ---- ZEL_VENDOR_ANALYSIS: value = the channel (0 = first), ptr = a ZelAnalysisHeader followed by
 * room for the rest of the record. ----
 *
 * When the buffer holds at least the header, the plug-in fills the header (requiredSize says how
 * large the whole record is); when it holds the whole record, the plug-in also fills the parts
 * the offsets point to and answers 1. A buffer smaller than the header, a channel the last
 * completed run did not have, or a null pointer answers 0 and writes nothing; a buffer that holds
 * the header but not the whole record answers 0 after writing the header only.
 *
 * The record describes the last offline run that completed. Until one has, or after a run that
 * failed, the record is the header alone: runState says which (ZEL_RUN_NONE, ZEL_RUN_FAILED),
 * the counts are 0, and the call answers 1 for any channel. */

#define ZEL_ANALYSIS_VERSION 1

#define ZEL_RUN_NONE 0      /* no run has completed yet */
#define ZEL_RUN_COMPLETED 1 /* the last run completed: the record describes it */
#define ZEL_RUN_FAILED 2    /* the last run failed: nothing to describe */

typedef struct ZelAnalysisHeader {
    uint64_t size;         /* in: bytes at ptr that the plug-in may write, this header included */
    uint64_t requiredSize; /* out: bytes of the whole record of this channel */
    uint32_t version;      /* out: ZEL_ANALYSIS_VERSION */
    int32_t runState;      /* out: ZEL_RUN_NONE, ZEL_RUN_COMPLETED or ZEL_RUN_FAILED */
    int32_t channel;       /* out: the channel described (the call's value) */
    int32_t channelCount;  /* out: channels of the last run */
    double sampleRate;     /* out: the source's sample rate, Hz */
    int64_t firstSample;   /* out: file position of the job's first sample (the selection's start) */
    int64_t length;        /* out: samples per channel in the job */
    float threshold;       /* out: the detection threshold the run used (10 ln of a flatness ratio) */
    int32_t frameLength;   /* out: frame length of the run, samples */
    int32_t segmentLength; /* out: segment length, samples */
    int32_t segmentOverlap;/* out: segment overlap, samples (hop = segmentLength - segmentOverlap) */
    int32_t frameCount;    /* out: entries of the frame table */
    int32_t fftSize;       /* out: transform length of the profile: bin k stands for k * sampleRate / fftSize Hz */
    int32_t profileBins;   /* out: fftSize / 2, or 0 when the channel never had a noise profile */
    uint32_t runFlags;     /* out: the ZEL_RUN_* flags the run went with (0 for a plain run; with
                            * ZEL_RUN_ANALYSE_ONLY the output energies are 0, as nothing was written) */
    uint64_t segmentTotal; /* out: segments over all frames: entries of the flag (and margin) arrays */
    uint64_t framesOffset; /* out: byte offset of frameCount ZelFrameEntry records */
    uint64_t flagsOffset;  /* out: byte offset of segmentTotal bytes: 1 = the segment was taken as noise only */
    uint64_t marginsOffset;/* out: byte offset of segmentTotal floats, or 0 when the run kept none (see
                            * ZEL_RUN_KEEP_MARGINS): the detector's flatness margin of each segment,
                            * the figure it compares with the threshold (taken as noise exactly when
                            * margin >= threshold); -infinity where no threshold would take it */
    uint64_t profileOffset;/* out: byte offset of profileBins floats: the channel's final noise profile
                            * (the magnitude spectrum the run subtracted, bins 0 .. profileBins - 1) */
} ZelAnalysisHeader;

/* ZelFrameEntry.state bits */
#define ZEL_FRAME_WAITED 1u    /* met before the channel had a profile: it waited for a later frame's */
#define ZEL_FRAME_NOISE 2u     /* at least one of its segments was taken as noise only */
#define ZEL_FRAME_UNCLEANED 4u /* still waiting at the end: it came out as it went in */

/* One frame of the channel, in file order. Each file position of the job belongs to exactly one
 * frame: frame j owns the positions from the middle of the 960 samples it shares with frame j - 1
 * (from its first sample for frame 0) to the middle of those it shares with frame j + 1 (to its
 * last sample for the last frame). Of those, the noise positions are the ones inside at least one
 * segment of this frame that was taken as noise only; segment k of a frame covers the frame's
 * samples k * hop to k * hop + segmentLength - 1 (or to the frame's end). The energies are sums
 * of squared samples in double precision: input as the run read it, output as the run wrote it. */
typedef struct ZelFrameEntry {
    int64_t firstSample;     /* file position of the frame's first sample */
    int32_t length;          /* samples in the frame */
    int32_t segmentCount;    /* segments of the frame */
    uint64_t firstSegment;   /* index of its first segment in the flag and margin arrays */
    uint32_t state;          /* ZEL_FRAME_* bits */
    int32_t ownedLength;     /* positions the frame owns, starting at ownedStart */
    int64_t ownedStart;      /* file position of the first position it owns */
    int64_t noiseSamples;    /* owned positions that are noise positions */
    double noiseInputEnergy;
    double noiseOutputEnergy;
    double otherInputEnergy; /* the owned positions that are not noise positions */
    double otherOutputEnergy;
} ZelFrameEntry;

/* ---- ZEL_VENDOR_RUN_OPTIONS: ptr = a ZelRunOptions; value = 0. ----
 * Sets how the runs from now on go (a run in progress keeps its own). Answers 1 when taken, 0 for a
 * null pointer, a size below the record's or values out of range, and then changes nothing. */

#define ZEL_RUN_OPTIONS_VERSION 1

#define ZEL_RUN_KEEP_MARGINS 1u /* keep each segment's flatness margin for the analysis record */
#define ZEL_RUN_ANALYSE_ONLY 2u /* analyse and detect only: the run reads the source and fills the
                                 * analysis (no output energies), cleans and writes nothing, and
                                 * answers 1 when the whole source was read */

typedef struct ZelRunOptions {
    uint64_t size;    /* in: sizeof(ZelRunOptions) as the host knows it */
    uint32_t version; /* in: ZEL_RUN_OPTIONS_VERSION */
    int32_t threads;  /* in: worker threads: 0 the cores the process may run on (capped), 1 the single-threaded run */
    uint32_t flags;   /* in: ZEL_RUN_* bits; others must be 0 */
    uint32_t reserved;/* in: 0 */
} ZelRunOptions;

#ifdef __cplusplus
#include <cstddef>
static_assert(sizeof(ZelAnalysisHeader) == 128, "analysis header layout");
static_assert(offsetof(ZelAnalysisHeader, sampleRate) == 32, "analysis header layout");
static_assert(offsetof(ZelAnalysisHeader, segmentTotal) == 88, "analysis header layout");
static_assert(offsetof(ZelAnalysisHeader, profileOffset) == 120, "analysis header layout");
static_assert(sizeof(ZelFrameEntry) == 80, "frame entry layout");
static_assert(offsetof(ZelFrameEntry, ownedStart) == 32, "frame entry layout");
static_assert(offsetof(ZelFrameEntry, otherOutputEnergy) == 72, "frame entry layout");
static_assert(sizeof(ZelRunOptions) == 24, "run options layout");
#endif

#endif
