// Loading a VST 2 plug-in library the way an audio editor does, and the host's side of the
// callback every effect is created with.
//
// PluginLibrary owns the dlopen handle; EffectInstance owns one effect made through the library's
// entry ("VSTPluginMain", or the older "main"): effOpen when it is made, effClose when it goes.
// The callback finds the host object that serves an effect through AEffect::resvd1, the field the
// interface reserves for the host.
#pragma once

#include <string>
#include <vector>

#include "host/vst2_abi.h"

namespace hushmark::cli {

// What the callback hands to the host object that serves an effect: the offline services.
class OfflineHost {
public:
    virtual ~OfflineHost() = default;
    // audioMasterOfflineStart, audioMasterOfflineRead and audioMasterOfflineWrite, as called.
    // Whatever they throw is answered with 0 by the callback; nothing reaches the plug-in.
    virtual VstIntPtr offlineStart(VstInt32 newFiles, VstIntPtr fileCount, void* files) = 0;
    virtual VstIntPtr offlineRead(VstInt32 readSource, VstIntPtr option, void* task) = 0;
    virtual VstIntPtr offlineWrite(VstIntPtr option, void* task) = 0;
};

// The host version this program reports (2.4).
inline constexpr VstIntPtr kHostVersion = 2400;

// The callback every effect is created with.
VstIntPtr VSTCALLBACK hostCallback(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                                   float opt);

// Where a plug-in named without a folder is looked for, in order: the folders of VST_PATH
// (separated by colons), ~/.vst, /usr/local/lib/vst, /usr/lib/vst.
std::vector<std::string> pluginSearchFolders();

// The library a plug-in name stands for: a path as it is; a bare name ("MVerb-vst.so", or
// without ".so") in the current folder, else in the search folders and one folder below each.
// Throws FileError listing where it looked.
std::string findPlugin(const std::string& name);

class PluginLibrary {
public:
    // `path` as for findPlugin(). Throws FileError when the library cannot be found or loaded or
    // has no entry point.
    explicit PluginLibrary(const std::string& path);
    PluginLibrary(const PluginLibrary&) = delete;
    PluginLibrary& operator=(const PluginLibrary&) = delete;
    ~PluginLibrary();

    const std::string& path() const { return path_; }
    const std::string& entryName() const { return entryName_; }
    VstPluginMainProc entry() const { return entry_; }

private:
    std::string path_;
    std::string entryName_;
    void* handle_ = nullptr;
    VstPluginMainProc entry_ = nullptr;
};

class EffectInstance {
public:
    // Calls the entry with hostCallback, checks the descriptor, records `host` in resvd1 and
    // sends effOpen. Throws FileError (naming the library) when no effect is made.
    EffectInstance(const PluginLibrary& library, OfflineHost* host);
    EffectInstance(const EffectInstance&) = delete;
    EffectInstance& operator=(const EffectInstance&) = delete;
    ~EffectInstance();  // effClose

    AEffect& effect() { return *effect_; }
    VstIntPtr dispatch(VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0, void* ptr = nullptr,
                       float opt = 0.0f);
    // Parameters outside 0 .. numParams - 1 are not passed on (a read gives 0).
    void setParameter(VstInt32 index, float value);
    float getParameter(VstInt32 index);

private:
    AEffect* effect_ = nullptr;
};

// The plug-in beside the program: <folder of the executable>/../lib/vst/hushmark.so, which holds
// both in the build tree and after installation.
std::string defaultPluginPath();

// The four characters of an identifier, most significant first, or "" when one is not printable.
std::string fourCharacterText(VstInt32 id);

}  // namespace hushmark::cli
