// placeholder until the offline run lands
#include "plugin/denoise_effect.h"

bool DenoiseEffect::offlineRun(VstOfflineTask* /*tasks*/, VstInt32 /*count*/) { return false; }
