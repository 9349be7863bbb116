// The plug-in base classes: AudioEffect owns the AEffect descriptor and turns the host's opcodes
// into virtual calls; AudioEffectX adds the 2.x queries and the offline extension; AEffEditor is
// the base of an effect's editor window.
//
// This layer is the only code that sees raw opcodes, pointer-sized integers and host buffers.
// Every entry point from the host catches everything: no exception ever reaches the host, and an
// unknown opcode or a null pointer answers the neutral value 0. Texts written into host buffers
// are bounded (see the capacities below).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "host/vst2_abi.h"

class AEffEditor;

// Capacities, terminating zero included, of the host buffers the base writes into. The interface
// names 8 characters for parameter texts, but the parameter names of real effects are longer, and
// hosts give far more room in practice (Ardour 65 bytes, Carla and Audacity 256, other bindings
// 32); 32 bytes is within every one of them.
inline constexpr std::size_t kParameterTextCapacity = 32;
inline constexpr std::size_t kProgramNameCapacity = kVstMaxProgNameLen;      // 23 characters + zero
inline constexpr std::size_t kEffectNameCapacity = kVstMaxEffectNameLen;     // some hosts give only 32
inline constexpr std::size_t kVendorStringCapacity = kVstMaxVendorStrLen;
inline constexpr std::size_t kProductStringCapacity = kVstMaxProductStrLen;
// canDo texts from the host are read at most this far.
inline constexpr std::size_t kCanDoTextLimit = 64;

// Texts are copied into host buffers with vstStringCopy (host/vst2_abi.h).

class AudioEffect {
public:
    AudioEffect(audioMasterCallback audioMaster, VstInt32 numPrograms, VstInt32 numParams);
    virtual ~AudioEffect();  // deletes the editor

    AudioEffect(const AudioEffect&) = delete;
    AudioEffect& operator=(const AudioEffect&) = delete;

    AEffect* getAeffect() { return &cEffect; }

    // Opcode dispatch; effClose deletes the effect.
    virtual VstIntPtr dispatcher(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt);

    virtual void open() {}
    virtual void close() {}
    virtual void suspend() {}
    virtual void resume() {}
    virtual void setSampleRate(float newSampleRate) { sampleRate = newSampleRate; }
    virtual void setBlockSize(VstInt32 newBlockSize) { blockSize = newBlockSize; }

    virtual void setParameter(VstInt32 /*index*/, float /*value*/) {}
    virtual float getParameter(VstInt32 /*index*/) { return 0.0f; }
    // Sets the parameter, then tells the host of the change (audioMasterAutomate).
    virtual void setParameterAutomated(VstInt32 index, float value);

    virtual void process(float** /*inputs*/, float** /*outputs*/, VstInt32 /*sampleFrames*/) {}
    virtual void processReplacing(float** /*inputs*/, float** /*outputs*/, VstInt32 /*sampleFrames*/) {}

    virtual VstInt32 getProgram() { return curProgram; }
    virtual void setProgram(VstInt32 program) { curProgram = program; }
    // name is the host's text; implementations copy it bounded.
    virtual void setProgramName(const char* /*name*/) {}
    // The buffers handed to these hold at least the capacities above; the base copies the result
    // into the host's buffer bounded.
    virtual void getProgramName(char* name) { name[0] = 0; }
    virtual void getParameterLabel(VstInt32 /*index*/, char* label) { label[0] = 0; }
    virtual void getParameterDisplay(VstInt32 /*index*/, char* text) { text[0] = 0; }
    virtual void getParameterName(VstInt32 /*index*/, char* text) { text[0] = 0; }

    void setUniqueID(VstInt32 id) { cEffect.uniqueID = id; }
    void setNumInputs(VstInt32 inputs) { cEffect.numInputs = inputs; }
    void setNumOutputs(VstInt32 outputs) { cEffect.numOutputs = outputs; }
    // Takes ownership of the editor and marks the descriptor with effFlagsHasEditor.
    void setEditor(std::unique_ptr<AEffEditor> newEditor);
    AEffEditor* getEditor() { return editor.get(); }

    // The host's version (audioMasterVersion), 0 without a callback.
    VstInt32 getMasterVersion();

    // Writes value as sign, integer digits, point and fraction digits in at most eight characters
    // (96000 gives "96000.00"); text holds at least kVstMaxParamStrLen + 1 bytes.
    static void float2string(float value, char* text);

protected:
    // Calls the host with this effect's descriptor; 0 when there is no callback.
    VstIntPtr callHost(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt);

    AEffect cEffect{};
    audioMasterCallback audioMaster = nullptr;
    std::unique_ptr<AEffEditor> editor;
    float sampleRate = 44100.0f;
    VstInt32 blockSize = 1024;
    VstInt32 numPrograms = 0;
    VstInt32 numParams = 0;
    VstInt32 curProgram = 0;
};

class AudioEffectX : public AudioEffect {
public:
    using AudioEffect::AudioEffect;

    VstIntPtr dispatcher(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt) override;

    // The offline extension. files, tasks: the host's arrays of count records (never null here).
    virtual bool offlineNotify(VstAudioFile* /*files*/, VstInt32 /*numAudioFiles*/, bool /*start*/) { return false; }
    virtual bool offlinePrepare(VstOfflineTask* /*tasks*/, VstInt32 /*count*/) { return false; }
    virtual bool offlineRun(VstOfflineTask* /*tasks*/, VstInt32 /*count*/) { return false; }

    // text: the host's capability text, terminated within kCanDoTextLimit characters.
    virtual VstInt32 canDo(const char* /*text*/) { return 0; }

    // effVendorSpecific: index is the vendor's tag, value and ptr mean what the tag says (a
    // HostRecord reads and writes a size-prefixed record at ptr within its size), opt as the host
    // passed it. Never called with a null ptr or a value beyond a 32-bit number. Unknown tags: 0.
    virtual VstIntPtr vendorSpecific(VstInt32 /*index*/, VstIntPtr /*value*/, void* /*ptr*/, float /*opt*/) { return 0; }

    // Buffers hold at least the matching capacities above.
    virtual bool getEffectName(char* /*name*/) { return false; }
    virtual bool getVendorString(char* /*text*/) { return false; }
    virtual bool getProductString(char* /*text*/) { return false; }
    virtual VstInt32 getVendorVersion() { return 0; }
    virtual VstPlugCategory getPlugCategory() { return kPlugCategUnknown; }
    virtual VstInt32 getVstVersion() { return 2300; }

    // Host services of the offline extension; all answer false without a callback.
    bool offlineStart(VstAudioFile* files, VstInt32 numAudioFiles, VstInt32 numNewAudioFiles);
    bool offlineRead(VstOfflineTask* task, VstOfflineOption option, bool readSource = true);
    bool offlineWrite(VstOfflineTask* task, VstOfflineOption option);
};

class AEffEditor {
public:
    explicit AEffEditor(AudioEffect* effect) : effect(effect) {}
    virtual ~AEffEditor() = default;

    AEffEditor(const AEffEditor&) = delete;
    AEffEditor& operator=(const AEffEditor&) = delete;

    // Stores the address of the editor's rectangle in *rect.
    virtual bool getRect(ERect** rect) {
        *rect = nullptr;
        return false;
    }
    virtual bool open(void* parent) {
        systemWindow = parent;
        return false;
    }
    virtual void close() { systemWindow = nullptr; }
    virtual void idle() {
        if (updateFlag.load(std::memory_order_relaxed) != 0) {
            updateFlag.store(0, std::memory_order_relaxed);
            update();
        }
    }
    virtual void update() {}
    virtual void postUpdate() { updateFlag.store(1, std::memory_order_relaxed); }
    virtual VstInt32 onKeyDown(VstInt32 /*character*/, VstInt32 /*virtualKey*/, VstInt32 /*modifiers*/) {
        return -1;
    }
    virtual VstInt32 onKeyUp(VstInt32 /*character*/, VstInt32 /*virtualKey*/, VstInt32 /*modifiers*/) {
        return -1;
    }
    virtual VstInt32 setKnobMode(VstInt32 /*mode*/) { return 0; }
    virtual bool onWheel(float /*distance*/) { return false; }

protected:
    AudioEffect* effect = nullptr;
    void* systemWindow = nullptr;
    // Raised by postUpdate on any thread, read and cleared by idle on the window's thread. A
    // plain word shared without a lock (relaxed atomic): a lost update only delays the refresh.
    std::atomic<VstInt32> updateFlag{0};
};
