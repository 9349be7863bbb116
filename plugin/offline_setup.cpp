/*
 * Offline set-up: offlineNotify and offlinePrepare turn "Replace input file" into the shape of
 * the job before the run.
 *
 * New-file mode (the switch truncates to 0) asks the host for one new file and gives that file's
 * task the source's sample rate and channel count; replace mode (truncates to 1) asks for none and
 * has the source task written over. Any other value leaves everything alone and answers true.
 * The mode is read afresh at every call. The host's arrays are used only as far as the counts it
 * gives: a missing file or a missing task answers false and writes nothing.
 */
#include <cstring>

#include "plugin/denoise_effect.h"

namespace {

using hushmark::OutputMode;
using hushmark::outputModeOf;

// "ZEL", then zero bytes up to byte 95; the last byte of the field is not written.
void writeProcessName(VstOfflineTask& task) {
    std::strncpy(task.processName, "ZEL", sizeof task.processName - 1);
}

}  // namespace

bool DenoiseEffect::offlineNotify(VstAudioFile* files, VstInt32 numAudioFiles, bool start) {
    if (!start) return true;
    if (files == nullptr || numAudioFiles < 1) return false;
    switch (outputModeOf(currentProgram.replaceInput)) {
        case OutputMode::newFile:
            files[0].flags |= kVstOfflineCanProcessSelection | kVstOfflineWantRead | kVstOfflineWantWrite |
                              kVstOfflineReadOnly;
            return offlineStart(files, numAudioFiles, 1);
        case OutputMode::replace:
            files[0].flags |= kVstOfflineCanProcessSelection | kVstOfflineWantRead | kVstOfflineWantWrite;
            return offlineStart(files, numAudioFiles, 0);
        case OutputMode::neither:
            break;
    }
    return true;
}

bool DenoiseEffect::offlinePrepare(VstOfflineTask* tasks, VstInt32 count) {
    switch (outputModeOf(currentProgram.replaceInput)) {
        case OutputMode::newFile: {
            // The new file's task is the second one: without it there is nothing to prepare.
            if (tasks == nullptr || count < 2) return false;
            VstOfflineTask& source = tasks[0];
            VstOfflineTask& output = tasks[1];
            writeProcessName(source);
            output.sourceSampleRate = source.sourceSampleRate;
            output.destinationSampleRate = output.sourceSampleRate;
            output.numSourceChannels = source.numSourceChannels;
            output.numDestinationChannels = output.numSourceChannels;
            return true;
        }
        case OutputMode::replace: {
            if (tasks == nullptr || count < 1) return false;
            VstOfflineTask& source = tasks[0];
            writeProcessName(source);
            source.destinationSampleRate = source.sourceSampleRate;
            source.numDestinationChannels = source.numSourceChannels;
            return true;
        }
        case OutputMode::neither:
            break;
    }
    return true;
}
