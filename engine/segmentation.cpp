// placeholder until this stage lands
#include "engine/noise_engine.h"
