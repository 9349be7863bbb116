// The editor window: window-class registration, the twelve controls, and the window procedure
// that turns the controls' notifications into parameter changes.
//
// Layout (client coordinates of the 400 x 200 window): a title, then four rows at steps of 20
// pixels from y 20, each a label and an edit box; the check box sits 2 pixels above its row, left
// of its label; the build date sits in the bottom right corner. The edit boxes start with the
// parameters' default texts and are never rewritten; the check box follows "Replace input file"
// through idle. All of it runs on the thread that called open.
//
// Win32 results are not examined: a control that could not be made simply does not exist, and a
// registration that fails because the class is still registered leaves the class in use.
#include "editor/denoise_editor.h"

#include <windows.h>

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

// Open editor windows of the whole library; registers the class going from 0 to 1 and
// unregisters it going from 1 to 0. Only touched on the hosts' window threads.
VstInt32 openEditorCount = 0;

// Handed to the host by getRect. Rewritten on every call, so a host that writes into the
// rectangle it was given cannot change the size that the next caller sees.
ERect editorRect{0, 0, kEditorHeight, kEditorWidth};

// Every control is a visible child; the check box ticks itself when clicked. The edit boxes
// scroll their text horizontally (ES_AUTOHSCROLL): without it a 30-pixel box refuses every
// character that does not fit, and 96000 cannot be typed in.
constexpr DWORD kLabelStyle = WS_CHILD | WS_VISIBLE;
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
    {"EDIT", kEditStyle, defaultText(kDetectionThreshold), 0, 150, 20, 30, 20, kDetectionThreshold},
    {"STATIC", kLabelStyle, "Frame Length [Sa]: ", 0, 0, 40, 150, 20, kNoEntry},
    {"EDIT", kEditStyle, defaultText(kFrameLength), 1, 150, 40, 30, 20, kFrameLength},
    {"STATIC", kLabelStyle, "Segment Length [Sa]: ", 0, 0, 60, 150, 20, kNoEntry},
    {"EDIT", kEditStyle, defaultText(kSegmentLength), 2, 150, 60, 30, 20, kSegmentLength},
    {"STATIC", kLabelStyle, "Segment Overlap [Sa]: ", 0, 0, 80, 150, 20, kNoEntry},
    {"EDIT", kEditStyle, defaultText(kSegmentOverlap), 3, 150, 80, 30, 20, kSegmentOverlap},
    {"STATIC", kLabelStyle, "Replace input file", 0, 30, 100, 150, 20, kNoEntry},
    {"BUTTON", kCheckBoxStyle, "", 4, 0, 98, 30, 20, kReplaceInput},
    {"STATIC", kLabelStyle, nullptr, 0, 250, 180, 150, 20, kNoEntry},
};

// The check state for a "Replace input file" value: checked only for replace mode (the value
// truncated toward zero gives 1; 0.5 leaves it clear).
UINT checkStateOf(float value) {
    return hushmark::outputModeOf(value) == hushmark::OutputMode::replace ? BST_CHECKED : BST_UNCHECKED;
}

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
    const auto font = reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT));
    for (const ControlSpec& spec : kControls) {
        HWND control = CreateWindowExA(0, spec.className, spec.text != nullptr ? spec.text : dateText,
                                       spec.style, spec.x, spec.y, spec.width, spec.height,
                                       editorWindow, reinterpret_cast<HMENU>(static_cast<INT_PTR>(spec.identifier)),
                                       moduleInstance, nullptr);
        SendMessageA(control, WM_SETFONT, font, FALSE);
        if (spec.entry != kNoEntry) controls[spec.entry] = control;
    }
    return true;
}

void DenoiseEditor::close() {
    if (!windowCounted) return;  // no open window of this editor is counted
    windowCounted = false;
    openEditorCount -= 1;
    if (openEditorCount == 0) UnregisterClassA(kWindowClassName, moduleInstance);
}

void DenoiseEditor::idle() {
    if (updateFlag.load(std::memory_order_relaxed) != 0) {
        CheckDlgButton(editorWindow, kReplaceInput, checkStateOf(effect->getParameter(kReplaceInput)));
        updateFlag.store(0, std::memory_order_relaxed);
    }
    AEffEditor::idle();
}

void DenoiseEditor::setParameter(VstInt32 index, float value) { effect->setParameter(index, value); }

void DenoiseEditor::controlCommand(HWND control, unsigned notification) {
    if (control == nullptr) return;  // menus and accelerators: no control sent it
    if (notification == BN_CLICKED) {
        for (VstInt32 i = 0; i < static_cast<VstInt32>(controls.size()); ++i) {
            if (controls[i] != control) continue;
            const LRESULT state = SendMessageA(control, BM_GETCHECK, 0, 0);
            setParameter(i, static_cast<float>(state));
            // Has the host call offlineNotify again, so that it learns the new count of new files.
            denoiseEffect->offlineRead(nullptr, kVstOfflineQueryFiles, true);
            return;
        }
    } else if (notification == EN_CHANGE) {
        for (VstInt32 i = 0; i < static_cast<VstInt32>(controls.size()); ++i) {
            if (controls[i] != control) continue;
            char text[kFieldTextCapacity] = {};
            GetWindowTextA(control, text, kFieldTextCapacity);
            setParameter(i, static_cast<float>(std::atof(text)));
            return;
        }
    }
}
