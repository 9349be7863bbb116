// DenoiseEffect: the offline noise-reduction effect the host creates through the entry point.
//
// It holds the five parameters as plain numbers (dB, samples, a 0/1 switch) in a DenoiseProgram,
// answers the host's questions about them, and carries the offline job: offlineNotify and
// offlinePrepare decide which file is written, offlineRun reads the whole source, cleans every
// channel frame by frame with the NoiseEngine and has the host write the result.
#pragma once

#include <atomic>
#include <vector>

#include "engine/noise_engine.h"
#include "host/audio_effect.h"
#include "plugin/parameters.h"
#include "plugin/run_analysis.h"

class DenoiseEditor;

// Parameter indices (kDetectionThreshold ... kReplaceInput, kNumDenoiseParameters).
using hushmark::DenoiseParameter;
using enum hushmark::DenoiseParameter;

inline constexpr VstInt32 kNumDenoisePrograms = 1;
inline constexpr VstInt32 kDenoiseUniqueId = vstFourCC('Z', 'E', 'L', 'p');

// One set of parameter values, in parameter order, and the program's name.
struct DenoiseProgram {
    float detectionThreshold = hushmark::kParameters[kDetectionThreshold].defaultValue;  // dB
    float frameLength = hushmark::kParameters[kFrameLength].defaultValue;                // samples
    float segmentLength = hushmark::kParameters[kSegmentLength].defaultValue;            // samples
    float segmentOverlap = hushmark::kParameters[kSegmentOverlap].defaultValue;          // samples
    float replaceInput = hushmark::kParameters[kReplaceInput].defaultValue;  // 0 = new file, 1 = over the source
    char name[kVstMaxProgNameLen] = "Init";
};

class DenoiseEffect : public AudioEffectX {
public:
    explicit DenoiseEffect(audioMasterCallback audioMaster);
    ~DenoiseEffect() override;

    void setParameter(VstInt32 index, float value) override;
    float getParameter(VstInt32 index) override;
    // Both pass input 0 through to the outputs unchanged (process adds, processReplacing
    // replaces): the effect does no real-time processing, but a real-time chain still hears it.
    void process(float** inputs, float** outputs, VstInt32 sampleFrames) override;
    void processReplacing(float** inputs, float** outputs, VstInt32 sampleFrames) override;
    void setProgram(VstInt32 program) override;
    void setProgramName(const char* name) override;
    void getProgramName(char* name) override;
    void getParameterLabel(VstInt32 index, char* label) override;
    void getParameterDisplay(VstInt32 index, char* text) override;
    void getParameterName(VstInt32 index, char* text) override;
    bool offlineNotify(VstAudioFile* files, VstInt32 numAudioFiles, bool start) override;
    bool offlinePrepare(VstOfflineTask* tasks, VstInt32 count) override;
    bool offlineRun(VstOfflineTask* tasks, VstInt32 count) override;
    VstInt32 canDo(const char* text) override;
    // ZEL_VENDOR_ANALYSIS and ZEL_VENDOR_RUN_OPTIONS (host/vendor_records.h).
    VstIntPtr vendorSpecific(VstInt32 index, VstIntPtr value, void* ptr, float opt) override;

    bool getEffectName(char* name) override;
    bool getVendorString(char* text) override;
    bool getProductString(char* text) override;
    VstInt32 getVendorVersion() override;
    VstPlugCategory getPlugCategory() override;

private:
    // The editor, where there is a window system, belongs to the base (setEditor, getEditor).
    std::vector<DenoiseProgram> programs;
    DenoiseProgram currentProgram;
    hushmark::NoiseEngine engine;
    hushmark::RunOptions runOptions;     // as the host last set them; a run reads them at its start
    hushmark::RunAnalysis analysis;      // what the last run found, until the next run starts
    // Set while offlineRun runs: a second run on this instance meanwhile (from inside the first
    // one's host calls, or from another thread) is refused, since it would reset the analysis
    // and the state the first one is still filling.
    std::atomic<bool> runInProgress{false};
};
