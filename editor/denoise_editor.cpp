// The editor window: window-class registration, the twelve controls, and the window procedure
// that turns the controls' notifications into parameter changes.
//
// Layout (client coordinates of the 400 x 200 window): a title, then four rows at steps of 20
// pixels from y 20, each a label and an edit box; the check box sits 2 pixels above its row, left
// of its label; the build date sits in the bottom right corner. Every text fits its control on
// one line in the window's font, and an edit box holds the longest text of a value (sign, nine
// significant digits, point and exponent). The edit boxes open with the values the effect holds
// and follow the host's changes through idle; the check box follows "Replace input file" through
// idle. All of it runs on the thread that called open.
//
// Win32 results are not examined: a control that could not be made simply does not exist, and a
// registration that fails because the class is still registered leaves the class in use.
#include "editor/denoise_editor.h"

#include <windows.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "plugin/denoise_effect.h"
#include "plugin/module_instance.h"

namespace {

constexpr char kWindowClassName[] = "OfflineWindowClass";
constexpr int kEditorWidth = 400;
constexpr int kEditorHeight = 200;
// GetWindowTextA reads at most this many characters less one, then the terminator.
constexpr int kFieldTextCapacity = 20;
constexpr int kNoEntry = -1;
// The label of the check box: not a value control, but a click on it works the box.
constexpr int kCheckBoxLabelEntry = -2;
// Wide enough for the longest shortest-form text of a float ("-1.17549435e-38": 15 characters)
// in the stock GUI font with the edit box's margins; 8 digits and a sign take about half of it.
constexpr int kEditWidth = 110;

// Open editor windows of the whole library; registers the class going from 0 to 1 and
// unregisters it going from 1 to 0. Only touched on the hosts' window threads.
VstInt32 openEditorCount = 0;

// Handed to the host by getRect. Rewritten on every call, so a host that writes into the
// rectangle it was given cannot change the size that the next caller sees.
ERect editorRect{0, 0, kEditorHeight, kEditorWidth};

// Every control is a visible child; the check box ticks itself when clicked. The edit boxes
// scroll their text horizontally (ES_AUTOHSCROLL), so that a text longer than the box can still
// be typed in. The check box's label reports clicks (SS_NOTIFY); the date label keeps to the
// window's bottom right corner whatever the length of the date.
constexpr DWORD kLabelStyle = WS_CHILD | WS_VISIBLE;
constexpr DWORD kClickableLabelStyle = WS_CHILD | WS_VISIBLE | SS_NOTIFY;
constexpr DWORD kDateLabelStyle = WS_CHILD | WS_VISIBLE | SS_RIGHT;
constexpr DWORD kEditStyle = WS_CHILD | WS_VISIBLE | ES_AUTOHSCROLL;
constexpr DWORD kCheckBoxStyle = WS_CHILD | WS_VISIBLE | BS_AUTOCHECKBOX;

struct ControlSpec {
    const char* className;
    DWORD style;
    const char* text;  // null: the date label's text
    int identifier;
    int x;
    int y;
    int width;
    int height;
    int entry;  // index in controls, kNoEntry for labels
};

// The text an edit box starts with: its parameter's default (the table's texts are string
// literals, terminated).
constexpr const char* defaultText(DenoiseParameter index) { return hushmark::kParameters[index].defaultText.data(); }

// In creation order.
constexpr ControlSpec kControls[] = {
    {"STATIC", kLabelStyle, "Hushmark", 1000, 0, 0, 300, 40, kNoEntry},
    {"STATIC", kLabelStyle, "Detection Threshold [dB]: ", 0, 0, 20, 150, 20, kNoEntry},
    {"EDIT", kEditStyle, defaultText(kDetectionThreshold), 0, 150, 20, kEditWidth, 20, kDetectionThreshold},
    {"STATIC", kLabelStyle, "Frame Length [Sa]: ", 0, 0, 40, 150, 20, kNoEntry},
    {"EDIT", kEditStyle, defaultText(kFrameLength), 1, 150, 40, kEditWidth, 20, kFrameLength},
    {"STATIC", kLabelStyle, "Segment Length [Sa]: ", 0, 0, 60, 150, 20, kNoEntry},
    {"EDIT", kEditStyle, defaultText(kSegmentLength), 2, 150, 60, kEditWidth, 20, kSegmentLength},
    {"STATIC", kLabelStyle, "Segment Overlap [Sa]: ", 0, 0, 80, 150, 20, kNoEntry},
    {"EDIT", kEditStyle, defaultText(kSegmentOverlap), 3, 150, 80, kEditWidth, 20, kSegmentOverlap},
    {"STATIC", kClickableLabelStyle, "Replace input file", 0, 30, 100, 150, 20, kCheckBoxLabelEntry},
    {"BUTTON", kCheckBoxStyle, "", 4, 0, 98, 30, 20, kReplaceInput},
    {"STATIC", kDateLabelStyle, nullptr, 0, 200, 180, 200, 20, kNoEntry},
};

// The check state for a "Replace input file" value: checked only for replace mode (the value
// truncated toward zero gives 1; 0.5 leaves it clear).
UINT checkStateOf(float value) {
    return hushmark::outputModeOf(value) == hushmark::OutputMode::replace ? BST_CHECKED : BST_UNCHECKED;
}

// The value an edit box's text stands for, read as a change of the text hands it to the effect:
// at most 19 characters, converted with atof (leading blanks skipped, the conversion stops at the
// first character that cannot continue the number, no number gives 0), rounded to float.
float valueOfText(HWND box) {
    char text[kFieldTextCapacity] = {};
    GetWindowTextA(box, text, kFieldTextCapacity);
    return static_cast<float>(std::atof(text));
}

// Whether a box reading `shown` already shows `held` (NaN shows as NaN, -0 as 0).
bool showsValue(float shown, float held) { return shown == held || (std::isnan(shown) && std::isnan(held)); }

LRESULT CALLBACK editorWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_COMMAND) {
        auto* editor = reinterpret_cast<DenoiseEditor*>(GetWindowLongPtrA(window, GWLP_USERDATA));
        if (editor != nullptr) {
            // Nothing may unwind through the system's message dispatch.
            try {
                editor->controlCommand(reinterpret_cast<HWND>(lParam), HIWORD(wParam));
            } catch (...) {
            }
        }
    }
    return DefWindowProcA(window, message, wParam, lParam);
}

void registerWindowClass() {
    WNDCLASSA windowClass{};
    windowClass.style = 0;
    windowClass.lpfnWndProc = editorWindowProc;
    windowClass.cbClsExtra = 0;
    windowClass.cbWndExtra = 0;
    windowClass.hInstance = moduleInstance;
    windowClass.hIcon = nullptr;
    windowClass.hCursor = nullptr;
    windowClass.hbrBackground = GetSysColorBrush(COLOR_BTNFACE);
    windowClass.lpszMenuName = nullptr;
    windowClass.lpszClassName = kWindowClassName;
    RegisterClassA(&windowClass);
}

}  // namespace

DenoiseEditor::DenoiseEditor(DenoiseEffect* effect) : AEffEditor(effect), denoiseEffect(effect) {}

DenoiseEditor::~DenoiseEditor() {
    if (editorWindow != nullptr && IsWindow(editorWindow) &&
        GetWindowLongPtrA(editorWindow, GWLP_USERDATA) == reinterpret_cast<LONG_PTR>(this)) {
        SetWindowLongPtrA(editorWindow, GWLP_USERDATA, 0);
    }
}

bool DenoiseEditor::getRect(ERect** rect) {
    if (rect == nullptr) return false;
    editorRect = ERect{0, 0, kEditorHeight, kEditorWidth};
    *rect = &editorRect;
    return true;
}

bool DenoiseEditor::open(void* parent) {
    systemWindow = parent;

    char dateText[64];
    std::snprintf(dateText, sizeof dateText, "Compilation date: %s ", __DATE__);

    if (!windowCounted) {
        windowCounted = true;
        openEditorCount += 1;
        if (openEditorCount == 1) registerWindowClass();
    }

    editorWindow = CreateWindowExA(0, kWindowClassName, "", WS_CHILD | WS_VISIBLE, 0, 0, kEditorWidth,
                                   kEditorHeight, static_cast<HWND>(systemWindow), nullptr, moduleInstance,
                                   nullptr);
    SetWindowLongPtrA(editorWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));

    controls.fill(nullptr);
    checkBoxLabel = nullptr;
    const auto font = reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT));
    for (const ControlSpec& spec : kControls) {
        HWND control = CreateWindowExA(0, spec.className, spec.text != nullptr ? spec.text : dateText,
                                       spec.style, spec.x, spec.y, spec.width, spec.height,
                                       editorWindow, reinterpret_cast<HMENU>(static_cast<INT_PTR>(spec.identifier)),
                                       moduleInstance, nullptr);
        SendMessageA(control, WM_SETFONT, font, FALSE);
        if (spec.entry >= 0) controls[static_cast<std::size_t>(spec.entry)] = control;
        if (spec.entry == kCheckBoxLabelEntry) checkBoxLabel = control;
    }
    // The boxes were made with the default texts; they show what the effect holds now. The
    // check box follows on the next idle call, through its usual path.
    for (VstInt32 i = 0; i < kReplaceInput; ++i) {
        const HWND box = controls[static_cast<std::size_t>(i)];
        if (box != nullptr) showValue(box, effect->getParameter(i));
    }
    postUpdate();
    return true;
}

void DenoiseEditor::close() {
    if (!windowCounted) return;  // no open window of this editor is counted
    windowCounted = false;
    openEditorCount -= 1;
    if (openEditorCount == 0) UnregisterClassA(kWindowClassName, moduleInstance);
}

void DenoiseEditor::idle() {
    bool boxLeftAlone = false;
    if (updateFlag.load(std::memory_order_relaxed) != 0) {
        // Cleared first: a change the host makes while the window is brought up to date raises
        // the flag again and is shown at the next call.
        updateFlag.store(0, std::memory_order_relaxed);
        CheckDlgButton(editorWindow, kReplaceInput, checkStateOf(effect->getParameter(kReplaceInput)));
        boxLeftAlone = !refreshEditBoxes();
    }
    AEffEditor::idle();  // finds the flag clear
    // A box the user is typing in is brought up to date at a later call, once the user has left it.
    if (boxLeftAlone) postUpdate();
}

bool DenoiseEditor::refreshEditBoxes() {
    // Only the boxes of the open window: after close, or once the host has taken its window
    // down, the handles may name nothing, or (reused by the system) another program's window.
    if (!windowCounted || editorWindow == nullptr || !IsWindow(editorWindow)) return true;
    const HWND focus = GetFocus();
    bool allShown = true;
    for (VstInt32 i = 0; i < kReplaceInput; ++i) {
        const HWND box = controls[static_cast<std::size_t>(i)];
        if (box == nullptr || GetParent(box) != editorWindow) continue;
        if (box == focus || i == changingEntry) {
            allShown = false;
            continue;
        }
        // Compared by value, not by text: a box that reads as the held value ("2.50", "12abc")
        // keeps what the user typed.
        const float held = effect->getParameter(i);
        if (!showsValue(valueOfText(box), held)) showValue(box, held);
    }
    return allShown;
}

void DenoiseEditor::showValue(HWND box, float value) {
    // The shortest text that reads back as the same float: 96000, 5, -2.5, 1920000; the exponent
    // form only where it is shorter (1e+10). std::to_chars ignores the locale: always a point.
    char text[kFieldTextCapacity] = {};
    const auto [end, error] = std::to_chars(text, text + kFieldTextCapacity - 1, value);
    if (error != std::errc{}) return;
    *end = 0;
    // The box's EN_CHANGE for this text is the editor's own, not a change to hand on: the value
    // is already the effect's.
    writingText = true;
    SetWindowTextA(box, text);
    writingText = false;
}

void DenoiseEditor::setParameter(VstInt32 index, float value) { effect->setParameter(index, value); }

void DenoiseEditor::controlCommand(HWND control, unsigned notification) {
    if (control == nullptr) return;  // menus and accelerators: no control sent it
    if (control == checkBoxLabel) {
        // The label works the box as a click on the box does; a double click is two clicks, as on
        // the box itself.
        const HWND box = controls[kReplaceInput];
        if (box == nullptr || (notification != STN_CLICKED && notification != STN_DBLCLK)) return;
        const bool wasChecked = SendMessageA(box, BM_GETCHECK, 0, 0) == BST_CHECKED;
        SendMessageA(box, BM_SETCHECK, wasChecked ? BST_UNCHECKED : BST_CHECKED, 0);
        checkBoxClicked(box);
        return;
    }
    if (notification == BN_CLICKED) {
        if (controls[kReplaceInput] == control) checkBoxClicked(control);
    } else if (notification == EN_CHANGE) {
        if (writingText) return;
        for (VstInt32 i = 0; i < kReplaceInput; ++i) {
            if (controls[static_cast<std::size_t>(i)] != control) continue;
            // While the effect takes the value, this box is the user's: an idle call made from
            // within (a host answering on the spot) must not rewrite it.
            struct ChangeInProgress {
                int& entry;
                ~ChangeInProgress() { entry = -1; }
            } inProgress{changingEntry};
            changingEntry = i;
            setParameter(i, valueOfText(control));
            return;
        }
    }
}

void DenoiseEditor::checkBoxClicked(HWND box) {
    const LRESULT state = SendMessageA(box, BM_GETCHECK, 0, 0);
    setParameter(kReplaceInput, static_cast<float>(state));
    // Has the host call offlineNotify again, so that it learns the new count of new files.
    denoiseEffect->offlineRead(nullptr, kVstOfflineQueryFiles, true);
}
