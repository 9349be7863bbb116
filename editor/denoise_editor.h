// DenoiseEditor: the 400 x 200 parameter window that the host embeds in a window of its own
// (32-bit Windows only).
//
// The window, of the class "OfflineWindowClass", holds one edit box per numeric parameter and a
// check box for "Replace input file", made of the standard EDIT, BUTTON and STATIC controls; it
// paints nothing itself. Every change of an edit box's text sets its parameter at once; a click
// on the check box, or on its label, sets the switch and asks the host to repeat the offline
// notification. The edit boxes open with the values the effect holds, and the host's idle calls
// bring the check box and the edit boxes up to date after a parameter change (a program change,
// a project load, automation), except the box the user is typing in.
//
// The window class is shared by all editors of the loaded library: the first editor that opens
// a window registers it, the last one to close unregisters it.
//
// Window handles are spelled with their structure types (HWND is HWND__*) so that this header
// does not pull <windows.h> into the effect's source.
#pragma once

#include <array>

#include "host/audio_effect.h"

struct HWND__;
class DenoiseEffect;

class DenoiseEditor : public AEffEditor {
public:
    // Attaches nothing by itself: the effect hands the editor to setEditor, which marks the
    // descriptor with effFlagsHasEditor.
    explicit DenoiseEditor(DenoiseEffect* effect);
    // Leaves the window to the host (it is a child of the host's window and goes with it), but
    // detaches it from this editor, so that a window outliving its effect reaches nothing.
    ~DenoiseEditor() override;

    // The 400 x 200 rectangle (top 0, left 0, bottom 200, right 400), open or not.
    bool getRect(ERect** rect) override;
    // Builds the window and its twelve controls in parent (the host's HWND); answers true.
    bool open(void* parent) override;
    // Releases the window class after the last open window; the window stays with the host.
    void close() override;
    // When a change is pending: brings the check box up to date from "Replace input file", and
    // every edit box whose text does not read as the value the effect holds, unless the user is
    // typing in it (it has the keyboard focus, or its own change is being handled); such a box
    // is brought up to date at a later idle call, once the user has left it.
    void idle() override;

    // Hands a value typed or clicked in the window to the effect (not reported to the host).
    virtual void setParameter(VstInt32 index, float value);

    // The work of the window procedure for a WM_COMMAND from a child: notification is the high
    // word of wParam, control the sending window (lParam).
    void controlCommand(HWND__* control, unsigned notification);

private:
    // Rewrites the edit boxes that show another value than the effect holds; false when a box
    // was left alone because the user is typing in it.
    bool refreshEditBoxes();
    // Writes value into the box in the shortest text that reads back as the same float.
    void showValue(HWND__* box, float value);
    // The work of a click on the check box (entry 4): the parameter, then the files query.
    void checkBoxClicked(HWND__* box);

    DenoiseEffect* denoiseEffect;
    HWND__* editorWindow = nullptr;
    // One control per parameter: entries 0 to 3 the edit boxes, entry 4 the check box. Empty
    // entries match no control.
    std::array<HWND__*, 5> controls{};
    // The check box's label, which toggles the box when clicked.
    HWND__* checkBoxLabel = nullptr;
    // Set while the editor itself writes a box's text, whose EN_CHANGE is then no user's change.
    bool writingText = false;
    // The edit box whose change is being handed to the effect, -1 when none.
    int changingEntry = -1;
    // Whether this editor's open window is counted in the library's count of open editors, so
    // that a repeated open or close from the host keeps the count balanced.
    bool windowCounted = false;
};
