// DenoiseEffect's vendor-specific calls: the analysis of the last run, and the run options.
// The records and their rules are in host/vendor_records.h; HostRecord keeps every read and
// write inside the size the host gave.
#include "host/host_record.h"
#include "host/vendor_records.h"
#include "plugin/denoise_effect.h"

VstIntPtr DenoiseEffect::vendorSpecific(VstInt32 index, VstIntPtr value, void* ptr, float /*opt*/) {
    switch (index) {
        case ZEL_VENDOR_ANALYSIS: {
            // value: the channel.
            if (value < 0) return 0;
            HostRecord record(ptr);
            return analysis.write(static_cast<std::int32_t>(value), record) ? 1 : 0;
        }
        case ZEL_VENDOR_RUN_OPTIONS: {
            if (value != 0) return 0;
            const HostRecord record(ptr);
            hushmark::RunOptions options;
            if (!hushmark::readRunOptions(record, options)) return 0;
            runOptions = options;
            return 1;
        }
        default:
            return 0;
    }
}
