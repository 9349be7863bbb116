#include "cli/plugin_library.h"

#include <dlfcn.h>
#include <limits.h>
#include <unistd.h>

#include <cstring>

#include "cli/pending_file.h"
#include "cli/sound_file.h"

namespace hushmark::cli {

namespace {

constexpr const char* kHostName = "hushmark";

VstIntPtr answer(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr);

OfflineHost* hostOf(AEffect* effect) {
    if (effect == nullptr) return nullptr;
    return reinterpret_cast<OfflineHost*>(effect->resvd1);
}

}  // namespace

VstIntPtr VSTCALLBACK hostCallback(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr,
                                   float /*opt*/) {
    // The plug-in's frames lie between here and the caller: no exception may pass.
    try {
        return answer(effect, opcode, index, value, ptr);
    } catch (...) {
        return 0;
    }
}

namespace {

VstIntPtr answer(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr) {
    switch (opcode) {
    case audioMasterVersion:
        return kHostVersion;
    case audioMasterCanDo: {
        // The one capability this host has beyond the basics: it drives the offline interface.
        if (ptr == nullptr) return 0;
        const auto* text = static_cast<const char*>(ptr);
        return ::strncmp(text, "offline", 8) == 0 ? 1 : -1;
    }
    case audioMasterGetCurrentProcessLevel:
        return 4;  // offline
    case audioMasterGetVendorString:
    case audioMasterGetProductString:
        if (ptr == nullptr) return 0;
        vstStringCopy(static_cast<char*>(ptr), kHostName, kVstMaxVendorStrLen);
        return 1;
    case audioMasterGetVendorVersion:
        return 1000;
    case audioMasterOfflineStart:
        if (OfflineHost* host = hostOf(effect)) return host->offlineStart(index, value, ptr);
        return 0;
    case audioMasterOfflineRead:
        if (OfflineHost* host = hostOf(effect)) return host->offlineRead(index, value, ptr);
        return 0;
    case audioMasterOfflineWrite:
        if (OfflineHost* host = hostOf(effect)) return host->offlineWrite(value, ptr);
        return 0;
    default:
        return 0;
    }
}

}  // namespace

PluginLibrary::PluginLibrary(const std::string& path) : path_(path) {
    // A bare name would make dlopen search the system's library path; a plug-in named on the
    // command line is always a file.
    const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
    if (::access(file.c_str(), F_OK) != 0) {
        throw FileError("plug-in '" + path + "': no such file");
    }
    handle_ = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* why = ::dlerror();
        throw FileError("plug-in '" + path + "': cannot be loaded: " + (why != nullptr ? why : "unknown reason"));
    }
    for (const char* name : {"VSTPluginMain", "main"}) {
        if (void* symbol = ::dlsym(handle_, name)) {
            entry_ = reinterpret_cast<VstPluginMainProc>(symbol);
            entryName_ = name;
            return;
        }
    }
    ::dlclose(handle_);
    handle_ = nullptr;
    throw FileError("plug-in '" + path + "': not a VST 2 plug-in (it exports neither VSTPluginMain nor main)");
}

PluginLibrary::~PluginLibrary() {
    if (handle_ != nullptr) ::dlclose(handle_);
}

EffectInstance::EffectInstance(const PluginLibrary& library, OfflineHost* host) {
    AEffect* effect = library.entry()(hostCallback);
    if (effect == nullptr) {
        throw FileError("plug-in '" + library.path() + "': its entry point made no effect");
    }
    if (effect->magic != kEffectMagic || effect->dispatcher == nullptr) {
        // Not a descriptor this host can talk to; nothing can be closed safely either.
        throw FileError("plug-in '" + library.path() + "': the entry point returned no valid effect descriptor");
    }
    effect->resvd1 = reinterpret_cast<VstIntPtr>(host);
    effect_ = effect;
    dispatch(effOpen);
}

EffectInstance::~EffectInstance() {
    if (effect_ != nullptr) effect_->dispatcher(effect_, effClose, 0, 0, nullptr, 0.0f);
}

VstIntPtr EffectInstance::dispatch(VstInt32 opcode, VstInt32 index, VstIntPtr value, void* ptr, float opt) {
    return effect_->dispatcher(effect_, opcode, index, value, ptr, opt);
}

void EffectInstance::setParameter(VstInt32 index, float value) {
    if (effect_->setParameter != nullptr) effect_->setParameter(effect_, index, value);
}

float EffectInstance::getParameter(VstInt32 index) {
    return effect_->getParameter != nullptr ? effect_->getParameter(effect_, index) : 0.0f;
}

std::string defaultPluginPath() {
    std::string self(PATH_MAX, '\0');
    const ssize_t n = ::readlink("/proc/self/exe", self.data(), self.size() - 1);
    if (n <= 0) return "hushmark.so";
    self.resize(static_cast<std::size_t>(n));
    return folderOf(folderOf(self)) + "/lib/vst/hushmark.so";
}

std::string fourCharacterText(VstInt32 id) {
    std::string text;
    const auto bits = static_cast<std::uint32_t>(id);
    for (int shift = 24; shift >= 0; shift -= 8) {
        const auto c = static_cast<unsigned char>((bits >> shift) & 0xFFu);
        if (c < 0x20 || c > 0x7E) return "";
        text.push_back(static_cast<char>(c));
    }
    return text;
}

}  // namespace hushmark::cli
