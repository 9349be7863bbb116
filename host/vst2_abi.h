// The binary interface between a VST 2.3 host and a plug-in, with the offline extension.
//
// These are the project's own declarations, written from the published facts about the record
// layouts and the opcode numbers. Every record keeps the exact byte layout that real hosts
// expect, on 32-bit Windows (cdecl, 4-byte pointers) and on x86_64 Linux (8-byte pointers):
// fixed-width integers wherever the interface has a 32-bit field, pointer-sized integers where
// it has a pointer-sized one. The static_asserts at the end pin every size and the offsets the
// system reads or writes.
//
// This header is plain C++ with no dependency; both the plug-in and the command-line host use it.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32) && !defined(_WIN64)
#define VSTCALLBACK __cdecl
#else
#define VSTCALLBACK
#endif

// Packs four characters into a 32-bit number, the first in the most significant byte,
// as the interface does for the magic number and for unique identifiers.
constexpr std::int32_t vstFourCC(char a, char b, char c, char d) {
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(static_cast<unsigned char>(a)) << 24) |
                                     (static_cast<std::uint32_t>(static_cast<unsigned char>(b)) << 16) |
                                     (static_cast<std::uint32_t>(static_cast<unsigned char>(c)) << 8) |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(d)));
}

constexpr std::int32_t kEffectMagic = vstFourCC('V', 's', 't', 'P');

// Copies at most capacity - 1 characters of source into destination and terminates it: the one
// way either side writes a text into the other's fixed buffer. The source is read only up to
// the bound (it need not be terminated within the capacity); a null source gives an empty text,
// a null destination or a capacity of 0 writes nothing.
inline void vstStringCopy(char* destination, const char* source, std::size_t capacity) {
    if (destination == nullptr || capacity == 0) return;
    std::size_t length = 0;
    if (source != nullptr) {
        while (length + 1 < capacity && source[length] != 0) {
            destination[length] = source[length];
            ++length;
        }
    }
    destination[length] = 0;
}

struct AEffect;

using VstInt32 = std::int32_t;
using VstIntPtr = std::intptr_t;

using audioMasterCallback = VstIntPtr(VSTCALLBACK*)(AEffect* effect, VstInt32 opcode, VstInt32 index,
                                                    VstIntPtr value, void* ptr, float opt);
using AEffectDispatcherProc = VstIntPtr(VSTCALLBACK*)(AEffect* effect, VstInt32 opcode, VstInt32 index,
                                                      VstIntPtr value, void* ptr, float opt);
using AEffectProcessProc = void(VSTCALLBACK*)(AEffect* effect, float** inputs, float** outputs,
                                              VstInt32 sampleFrames);
using AEffectProcessDoubleProc = void(VSTCALLBACK*)(AEffect* effect, double** inputs, double** outputs,
                                                    VstInt32 sampleFrames);
using AEffectSetParameterProc = void(VSTCALLBACK*)(AEffect* effect, VstInt32 index, float parameter);
using AEffectGetParameterProc = float(VSTCALLBACK*)(AEffect* effect, VstInt32 index);

// The entry point's type: the host passes its callback and receives the descriptor.
using VstPluginMainProc = AEffect*(VSTCALLBACK*)(audioMasterCallback host);

// The descriptor the entry point returns; the host talks to the effect through it.
struct AEffect {
    VstInt32 magic;                         // kEffectMagic
    AEffectDispatcherProc dispatcher;       // opcodes (effOpen, effClose, ...)
    AEffectProcessProc process;             // accumulating process (unused by offline effects)
    AEffectSetParameterProc setParameter;
    AEffectGetParameterProc getParameter;
    VstInt32 numPrograms;
    VstInt32 numParams;
    VstInt32 numInputs;
    VstInt32 numOutputs;
    VstInt32 flags;                         // effFlags*
    VstIntPtr resvd1;                       // reserved for the host: hosts store their own pointer here
    VstIntPtr resvd2;                       // reserved for the host: hosts store their own pointer here
    VstInt32 initialDelay;
    VstInt32 realQualities;
    VstInt32 offQualities;
    float ioRatio;
    void* object;                           // the plug-in's own object
    void* user;                             // for the host's use; never relied on by the plug-in
    VstInt32 uniqueID;
    VstInt32 version;
    AEffectProcessProc processReplacing;
    AEffectProcessDoubleProc processDoubleReplacing;  // null for a 2.3 effect
    char future[56];
};

// Descriptor flags.
enum VstAEffectFlags : VstInt32 {
    effFlagsHasEditor = 1 << 0,
    effFlagsCanReplacing = 1 << 4,
    effFlagsProgramChunks = 1 << 5,
    effFlagsIsSynth = 1 << 8,
    effFlagsNoSoundInStop = 1 << 9,
    effFlagsCanDoubleReplacing = 1 << 12,
};

// Host to effect: the dispatcher's opcodes.
enum AEffectOpcodes : VstInt32 {
    effOpen = 0,
    effClose = 1,
    effSetProgram = 2,
    effGetProgram = 3,
    effSetProgramName = 4,
    effGetProgramName = 5,
    effGetParamLabel = 6,
    effGetParamDisplay = 7,
    effGetParamName = 8,
    effSetSampleRate = 10,
    effSetBlockSize = 11,
    effMainsChanged = 12,
    effEditGetRect = 13,
    effEditOpen = 14,
    effEditClose = 15,
    effEditIdle = 19,
    effIdentify = 22,
    effGetChunk = 23,
    effSetChunk = 24,
    effProcessEvents = 25,
    effCanBeAutomated = 26,
    effString2Parameter = 27,
    effGetProgramNameIndexed = 29,
    effGetPlugCategory = 35,
    effOfflineNotify = 38,
    effOfflinePrepare = 39,
    effOfflineRun = 40,
    effSetBlockSizeAndSampleRate = 43,
    effGetEffectName = 45,
    effGetVendorString = 47,
    effGetProductString = 48,
    effGetVendorVersion = 49,
    effVendorSpecific = 50,  // index: a tag of the plug-in's own; see host/vendor_records.h
    effCanDo = 51,
    effGetTailSize = 52,
    effGetVstVersion = 58,
    effShellGetNextPlugin = 70,
    effStartProcess = 71,
    effStopProcess = 72,
    effSetProcessPrecision = 77,
};

// Effect to host: the callback's opcodes.
enum AudioMasterOpcodes : VstInt32 {
    audioMasterAutomate = 0,
    audioMasterVersion = 1,
    audioMasterCurrentId = 2,
    audioMasterIdle = 3,
    audioMasterGetCurrentProcessLevel = 23,
    audioMasterOfflineStart = 25,
    audioMasterOfflineRead = 26,
    audioMasterOfflineWrite = 27,
    audioMasterOfflineGetCurrentPass = 28,
    audioMasterOfflineGetCurrentMetaPass = 29,
    audioMasterGetVendorString = 32,
    audioMasterGetProductString = 33,
    audioMasterGetVendorVersion = 34,
    audioMasterCanDo = 37,
    audioMasterUpdateDisplay = 42,
    audioMasterBeginEdit = 43,
    audioMasterEndEdit = 44,
};

// Plug-in categories answered to effGetPlugCategory.
enum VstPlugCategory : VstInt32 {
    kPlugCategUnknown = 0,
    kPlugCategEffect = 1,
    kPlugCategRestoration = 8,
    kPlugCategOfflineProcess = 9,
    kPlugCategShell = 10,
};

// Text limits, counted without the terminating zero.
enum VstStringConstants : VstInt32 {
    kVstMaxProgNameLen = 24,
    kVstMaxParamStrLen = 8,
    kVstMaxVendorStrLen = 64,
    kVstMaxProductStrLen = 64,
    kVstMaxEffectNameLen = 32,
    kVstMaxNameLen = 64,
    kVstMaxLabelLen = 64,
    kVstMaxShortLabelLen = 8,
    kVstMaxCategLabelLen = 24,
    kVstMaxFileNameLen = 100,
};

// The editor's rectangle, as the host reads it after effEditGetRect.
struct ERect {
    std::int16_t top;
    std::int16_t left;
    std::int16_t bottom;
    std::int16_t right;
};

// One audio file open in the host, as handed to effOfflineNotify and audioMasterOfflineStart.
struct VstAudioFile {
    VstInt32 flags;  // VstAudioFileFlags
    void* hostOwned;
    void* plugOwned;
    char name[kVstMaxFileNameLen];
    VstInt32 uniqueId;
    double sampleRate;
    VstInt32 numChannels;
    double numFrames;
    VstInt32 format;
    double editCursorPosition;
    double selectionStart;
    double selectionSize;
    VstInt32 selectedChannelsMask;
    VstInt32 numMarkers;
    VstInt32 timeRulerUnit;
    double timeRulerOffset;
    double tempo;
    VstInt32 timeSigNumerator;
    VstInt32 timeSigDenominator;
    VstInt32 ticksPerBlackNote;
    VstInt32 smpteFrameRate;
    char future[64];
};

enum VstAudioFileFlags : VstInt32 {
    kVstOfflineReadOnly = 1 << 0,
    kVstOfflineNoRateConversion = 1 << 1,
    kVstOfflineNoChannelChange = 1 << 2,
    kVstOfflineCanProcessSelection = 1 << 10,
    kVstOfflineNoCrossfade = 1 << 11,
    kVstOfflineWantRead = 1 << 12,
    kVstOfflineWantWrite = 1 << 13,
    kVstOfflineWantWriteMarker = 1 << 14,
    kVstOfflineWantMoveCursor = 1 << 15,
    kVstOfflineWantSelect = 1 << 16,
};

struct VstAudioFileMarker {
    double position;
    char name[32];
    VstInt32 type;
    VstInt32 id;
    VstInt32 reserved;
};

// One offline task: a file the effect reads (the source task) or writes (a new file's task).
struct VstOfflineTask {
    char processName[96];
    double readPosition;
    double writePosition;
    VstInt32 readCount;
    VstInt32 writeCount;
    VstInt32 sizeInputBuffer;
    VstInt32 sizeOutputBuffer;
    void* inputBuffer;   // float** for kVstOfflineAudio: one array per source channel
    void* outputBuffer;  // float** for kVstOfflineAudio: one array per destination channel
    double positionToProcessFrom;
    double numFramesToProcess;
    double maxFramesToWrite;
    void* extraBuffer;
    VstInt32 value;
    VstInt32 index;
    double numFramesInSourceFile;
    double sourceSampleRate;
    double destinationSampleRate;
    VstInt32 numSourceChannels;
    VstInt32 numDestinationChannels;
    VstInt32 sourceFormat;
    VstInt32 destinationFormat;
    char outputText[512];
    double progress;
    VstInt32 progressMode;
    char progressText[100];
    VstInt32 flags;  // VstOfflineTaskFlags
    VstInt32 returnValue;
    void* hostOwned;
    void* plugOwned;
    char future[1024];
};

enum VstOfflineTaskFlags : VstInt32 {
    kVstOfflineUnvalidParameter = 1 << 0,
    kVstOfflineNewFile = 1 << 1,
    kVstOfflinePlugError = 1 << 10,
    kVstOfflineInterleavedAudio = 1 << 11,
    kVstOfflineTempOutputFile = 1 << 12,
    kVstOfflineFloatOutputFile = 1 << 13,
    kVstOfflineRandomWrite = 1 << 14,
    kVstOfflineStretch = 1 << 15,
    kVstOfflineNoThread = 1 << 16,
};

// Options of audioMasterOfflineRead and audioMasterOfflineWrite.
enum VstOfflineOption : VstInt32 {
    kVstOfflineAudio = 0,
    kVstOfflinePeaks = 1,
    kVstOfflineParameter = 2,
    kVstOfflineMarker = 3,
    kVstOfflineCursor = 4,
    kVstOfflineSelection = 5,
    kVstOfflineQueryFiles = 6,
};

// ---- Layout checks, for both targets ----
static_assert(sizeof(ERect) == 8);
static_assert(sizeof(VstAudioFileMarker) == 56);

#if defined(_WIN32) && !defined(_WIN64)
static_assert(sizeof(void*) == 4);
static_assert(sizeof(AEffect) == 144);
static_assert(offsetof(AEffect, dispatcher) == 4);
static_assert(offsetof(AEffect, setParameter) == 12);
static_assert(offsetof(AEffect, getParameter) == 16);
static_assert(offsetof(AEffect, numPrograms) == 20);
static_assert(offsetof(AEffect, numParams) == 24);
static_assert(offsetof(AEffect, numInputs) == 28);
static_assert(offsetof(AEffect, numOutputs) == 32);
static_assert(offsetof(AEffect, flags) == 36);
static_assert(offsetof(AEffect, resvd1) == 40);
static_assert(offsetof(AEffect, resvd2) == 44);
static_assert(offsetof(AEffect, ioRatio) == 60);
static_assert(offsetof(AEffect, object) == 64);
static_assert(offsetof(AEffect, uniqueID) == 72);
static_assert(offsetof(AEffect, version) == 76);
static_assert(offsetof(AEffect, processReplacing) == 80);
static_assert(offsetof(AEffect, processDoubleReplacing) == 84);
static_assert(offsetof(AEffect, future) == 88);

static_assert(sizeof(VstAudioFile) == 288);
static_assert(offsetof(VstAudioFile, name) == 12);
static_assert(offsetof(VstAudioFile, sampleRate) == 120);
static_assert(offsetof(VstAudioFile, numChannels) == 128);
static_assert(offsetof(VstAudioFile, numFrames) == 136);
static_assert(offsetof(VstAudioFile, future) == 224);

static_assert(sizeof(VstOfflineTask) == 1880);
static_assert(offsetof(VstOfflineTask, readPosition) == 96);
static_assert(offsetof(VstOfflineTask, writePosition) == 104);
static_assert(offsetof(VstOfflineTask, readCount) == 112);
static_assert(offsetof(VstOfflineTask, writeCount) == 116);
static_assert(offsetof(VstOfflineTask, sizeInputBuffer) == 120);
static_assert(offsetof(VstOfflineTask, sizeOutputBuffer) == 124);
static_assert(offsetof(VstOfflineTask, inputBuffer) == 128);
static_assert(offsetof(VstOfflineTask, outputBuffer) == 132);
static_assert(offsetof(VstOfflineTask, positionToProcessFrom) == 136);
static_assert(offsetof(VstOfflineTask, numFramesToProcess) == 144);
static_assert(offsetof(VstOfflineTask, numFramesInSourceFile) == 176);
static_assert(offsetof(VstOfflineTask, sourceSampleRate) == 184);
static_assert(offsetof(VstOfflineTask, destinationSampleRate) == 192);
static_assert(offsetof(VstOfflineTask, numSourceChannels) == 200);
static_assert(offsetof(VstOfflineTask, numDestinationChannels) == 204);
static_assert(offsetof(VstOfflineTask, outputText) == 216);
static_assert(offsetof(VstOfflineTask, progress) == 728);
static_assert(offsetof(VstOfflineTask, progressText) == 740);
static_assert(offsetof(VstOfflineTask, flags) == 840);
static_assert(offsetof(VstOfflineTask, future) == 856);
#elif defined(__x86_64__) || defined(_M_X64)
static_assert(sizeof(void*) == 8);
static_assert(sizeof(AEffect) == 192);
static_assert(offsetof(AEffect, dispatcher) == 8);
static_assert(offsetof(AEffect, setParameter) == 24);
static_assert(offsetof(AEffect, getParameter) == 32);
static_assert(offsetof(AEffect, numPrograms) == 40);
static_assert(offsetof(AEffect, numParams) == 44);
static_assert(offsetof(AEffect, numInputs) == 48);
static_assert(offsetof(AEffect, numOutputs) == 52);
static_assert(offsetof(AEffect, flags) == 56);
static_assert(offsetof(AEffect, resvd1) == 64);
static_assert(offsetof(AEffect, resvd2) == 72);
static_assert(offsetof(AEffect, ioRatio) == 92);
static_assert(offsetof(AEffect, object) == 96);
static_assert(offsetof(AEffect, uniqueID) == 112);
static_assert(offsetof(AEffect, version) == 116);
static_assert(offsetof(AEffect, processReplacing) == 120);
static_assert(offsetof(AEffect, processDoubleReplacing) == 128);
static_assert(offsetof(AEffect, future) == 136);

static_assert(sizeof(VstAudioFile) == 296);
static_assert(offsetof(VstAudioFile, name) == 24);
static_assert(offsetof(VstAudioFile, sampleRate) == 128);
static_assert(offsetof(VstAudioFile, numChannels) == 136);
static_assert(offsetof(VstAudioFile, numFrames) == 144);
static_assert(offsetof(VstAudioFile, future) == 232);

static_assert(sizeof(VstOfflineTask) == 1896);
static_assert(offsetof(VstOfflineTask, readPosition) == 96);
static_assert(offsetof(VstOfflineTask, writePosition) == 104);
static_assert(offsetof(VstOfflineTask, readCount) == 112);
static_assert(offsetof(VstOfflineTask, writeCount) == 116);
static_assert(offsetof(VstOfflineTask, sizeInputBuffer) == 120);
static_assert(offsetof(VstOfflineTask, sizeOutputBuffer) == 124);
static_assert(offsetof(VstOfflineTask, inputBuffer) == 128);
static_assert(offsetof(VstOfflineTask, outputBuffer) == 136);
static_assert(offsetof(VstOfflineTask, positionToProcessFrom) == 144);
static_assert(offsetof(VstOfflineTask, numFramesToProcess) == 152);
static_assert(offsetof(VstOfflineTask, numFramesInSourceFile) == 184);
static_assert(offsetof(VstOfflineTask, sourceSampleRate) == 192);
static_assert(offsetof(VstOfflineTask, destinationSampleRate) == 200);
static_assert(offsetof(VstOfflineTask, numSourceChannels) == 208);
static_assert(offsetof(VstOfflineTask, numDestinationChannels) == 212);
static_assert(offsetof(VstOfflineTask, outputText) == 224);
static_assert(offsetof(VstOfflineTask, progress) == 736);
static_assert(offsetof(VstOfflineTask, progressText) == 748);
static_assert(offsetof(VstOfflineTask, flags) == 848);
static_assert(offsetof(VstOfflineTask, future) == 872);
#else
#error "Hushmark builds for x86_64 Linux and 32-bit Windows only"
#endif
