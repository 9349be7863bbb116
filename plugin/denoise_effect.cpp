/*
 * DenoiseEffect: construction, the five parameters, the single program, the texts the host shows
 * and the capability answers.
 *
 * The parameters are plain numbers (dB, samples, a 0/1 switch) stored exactly as set; nothing is
 * normalised or range-tested here (the offline run states what it needs). Texts go into buffers
 * that hold at least the capacities of host/audio_effect.h, and the base copies them on to the
 * host bounded. The effect processes nothing in real time: process and processReplacing hand the
 * input on unchanged, so that a real-time chain hears the sound rather than silence; the effect
 * still declares itself offline only (its category and flags say nothing of real-time work).
 */
#include "plugin/denoise_effect.h"

#include <cstddef>

#include "host/audio_effect.h"
#include "plugin/pass_through.h"

#ifdef _WIN32
#include <memory>

#include "editor/denoise_editor.h"
#endif

namespace {

bool isParameter(VstInt32 index) { return index >= 0 && index < kNumDenoiseParameters; }

char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-insensitive equality that reads text no further than word's length plus its terminator,
// and never past limit characters.
bool equalsIgnoringCase(const char* text, const char* word, std::size_t limit) {
    std::size_t i = 0;
    for (; i < limit && word[i] != 0; ++i) {
        if (text[i] == 0 || asciiLower(text[i]) != asciiLower(word[i])) return false;
    }
    return i < limit && text[i] == 0;
}

}  // namespace

DenoiseEffect::DenoiseEffect(audioMasterCallback audioMaster)
    : AudioEffectX(audioMaster, kNumDenoisePrograms, kNumDenoiseParameters) {
    // currentProgram carries the defaults from its declaration; programs gets one default program.
    programs.assign(static_cast<std::size_t>(kNumDenoisePrograms), DenoiseProgram{});
    // Stores currentProgram into programs[0] and loads it back; there is no editor yet to refresh.
    setProgram(0);
    setUniqueID(kDenoiseUniqueId);
#ifdef _WIN32
    setEditor(std::make_unique<DenoiseEditor>(this));
#endif
}

// programs releases itself; the base then deletes the editor.
DenoiseEffect::~DenoiseEffect() = default;

void DenoiseEffect::setParameter(VstInt32 index, float value) {
    switch (index) {
        case kDetectionThreshold: currentProgram.detectionThreshold = value; break;
        case kFrameLength: currentProgram.frameLength = value; break;
        case kSegmentLength: currentProgram.segmentLength = value; break;
        case kSegmentOverlap: currentProgram.segmentOverlap = value; break;
        case kReplaceInput: currentProgram.replaceInput = value; break;
        default: break;
    }
    // Every call, even one with an unknown index, asks the editor to refresh. It is reached
    // through the base, so that no window type is needed where there is none.
    if (AEffEditor* window = getEditor()) window->postUpdate();
}

float DenoiseEffect::getParameter(VstInt32 index) {
    switch (index) {
        case kDetectionThreshold: return currentProgram.detectionThreshold;
        case kFrameLength: return currentProgram.frameLength;
        case kSegmentLength: return currentProgram.segmentLength;
        case kSegmentOverlap: return currentProgram.segmentOverlap;
        case kReplaceInput: return currentProgram.replaceInput;
        default: return 0.0f;
    }
}

void DenoiseEffect::process(float** inputs, float** outputs, VstInt32 sampleFrames) {
    hushmark::passInputThrough(inputs, outputs, cEffect.numOutputs, sampleFrames, hushmark::PassThroughMode::accumulate);
}

void DenoiseEffect::processReplacing(float** inputs, float** outputs, VstInt32 sampleFrames) {
    hushmark::passInputThrough(inputs, outputs, cEffect.numOutputs, sampleFrames, hushmark::PassThroughMode::replace);
}

void DenoiseEffect::setProgram(VstInt32 program) {
    if (program < 0 || program >= kNumDenoisePrograms || static_cast<std::size_t>(program) >= programs.size()) return;
    if (curProgram >= 0 && static_cast<std::size_t>(curProgram) < programs.size()) {
        programs[static_cast<std::size_t>(curProgram)] = currentProgram;
    }
    curProgram = program;
    currentProgram = programs[static_cast<std::size_t>(program)];
    if (AEffEditor* window = getEditor()) window->postUpdate();
}

void DenoiseEffect::setProgramName(const char* name) {
    // The name field holds 23 characters and the terminator; a longer name is cut there.
    if (name == nullptr) return;
    vstStringCopy(currentProgram.name, name, sizeof currentProgram.name);
}

void DenoiseEffect::getProgramName(char* name) { vstStringCopy(name, currentProgram.name, kProgramNameCapacity); }

void DenoiseEffect::getParameterName(VstInt32 index, char* text) {
    if (!isParameter(index)) return;
    // The names are longer than the interface's nominal 8 characters and stay whole: the
    // capacity, and the host buffer sizes it rests on, are given with kParameterTextCapacity.
    // (The table's names are string literals: their views end at a terminating zero.)
    vstStringCopy(text, hushmark::kParameters[static_cast<std::size_t>(index)].name.data(), kParameterTextCapacity);
}

// The label is the parameter's name, not a unit ("Frame Length" for index 1).
void DenoiseEffect::getParameterLabel(VstInt32 index, char* label) { getParameterName(index, label); }

void DenoiseEffect::getParameterDisplay(VstInt32 index, char* text) {
    if (!isParameter(index)) return;
    float2string(getParameter(index), text);
}

VstInt32 DenoiseEffect::canDo(const char* text) {
    if (text == nullptr) return 0;
    if (equalsIgnoringCase(text, "offline", kCanDoTextLimit) || equalsIgnoringCase(text, "noRealTime", kCanDoTextLimit)) {
        return 1;
    }
    return AudioEffectX::canDo(text);
}

bool DenoiseEffect::getEffectName(char* name) {
    vstStringCopy(name, "Hushmark", kEffectNameCapacity);
    return true;
}

bool DenoiseEffect::getVendorString(char* text) {
    vstStringCopy(text, "Hushmark Audio", kVendorStringCapacity);
    return true;
}

bool DenoiseEffect::getProductString(char* text) {
    vstStringCopy(text, "Hushmark", kProductStringCapacity);
    return true;
}

VstInt32 DenoiseEffect::getVendorVersion() { return 1000; }

VstPlugCategory DenoiseEffect::getPlugCategory() { return kPlugCategOfflineProcess; }
