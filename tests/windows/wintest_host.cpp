// The Windows test host: loads hushmark.dll as an audio editor on Windows does (LoadLibrary,
// GetProcAddress("main")), answers its callback, and drives it.
//
//   hushmark_wintest DLL editor CASE          one editor case (see kEditorCases)
//   hushmark_wintest DLL screenshot READY DONE
//        shows the editor at a known place on the screen, writes its screen rectangle
//        ("x y width height") to READY, and keeps it there until the file DONE exists
//   hushmark_wintest DLL offline MODE CHANNELS INPUT REFERENCE OUTPUT
//        runs the offline job (MODE newfile or replace) on the planar float file INPUT with one
//        thread, with three and with the machine's cores, checks that the three give the same
//        samples bit for bit, writes the result to OUTPUT and compares it with REFERENCE, the
//        Linux build's result
//   hushmark_wintest DLL stream MINUTES [THREADS]
//        runs a new-file job on MINUTES of stereo 48 kHz audio that the host makes as the effect
//        reads it (nothing of it is stored) and whose written blocks it only checks: every
//        position written, in order, every sample finite; reports the process's peak working set
//        and the time; THREADS: the effect's threads (default: its own choice, the cores)
//   hushmark_wintest DLL stream-dead-right MINUTES
//        the same job with a right channel of digital silence throughout (a dead input), which
//        must come out as silence; the left channel's output must not wait for it (at 3 hours
//        that would be 2 GB, more than the process can address)
//   hushmark_wintest DLL stream-hiss-right MINUTES
//        the same job with a right channel of hiss alone throughout (a live input with nothing
//        plugged in), in which no noise is found: it must come out as it went in, and the left
//        channel's output, which waits for it to the end, is kept in a temporary file
//   hushmark_wintest DLL stream-overlap MINUTES OVERLAP
//        the streamed job with the segment overlap at OVERLAP samples (of 4800), on the effect's own
//        choice of threads: at a hop of a few samples a frame takes most of a gigabyte, and a
//        thread for every core would need more than the process can address
//   hushmark_wintest DLL analysis CHANNELS INPUT REFERENCE
//        runs the new-file job with the margins kept, reads every channel's analysis through
//        the vendor call and compares it with REFERENCE, the Linux build's records
//
// Paths may be given as Unix paths; under Wine they name the same files on drive Z:. The exit
// code is the number of failed checks.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "host/vst2_abi.h"
#include "tests/windows/comparison_job.h"
#include "tests/windows/host_check.h"

using hushmark_test::CheckScope;

namespace {

constexpr char kEditorClass[] = "OfflineWindowClass";
constexpr char kParentClass[] = "HushmarkTestHostWindow";
constexpr VstInt32 kReplaceInput = 4;
constexpr float kDefaults[5] = {5.0f, 96000.0f, 4800.0f, 1600.0f, 0.0f};

// The host side of one effect with an editor: makes the effect, answers the version (2400) and
// records every other call the effect makes, answering 1 to the repeat-notification request
// and 0 to everything else.
class EditorHost {
public:
    struct Call {
        VstInt32 opcode;
        VstInt32 index;
        VstIntPtr value;
        void* ptr;
    };

    explicit EditorHost(VstPluginMainProc entry) : effect(entry(&EditorHost::callback)) {
        if (effect == nullptr) {
            std::printf("FAILED: the entry made no effect\n");
            std::exit(100);
        }
        effect->resvd1 = reinterpret_cast<VstIntPtr>(this);
    }
    ~EditorHost() { closeEffect(); }
    EditorHost(const EditorHost&) = delete;
    EditorHost& operator=(const EditorHost&) = delete;

    void closeEffect() {
        if (effect != nullptr) dispatch(effClose);
        effect = nullptr;
    }
    VstIntPtr dispatch(VstInt32 opcode, VstInt32 index = 0, VstIntPtr value = 0, void* ptr = nullptr) {
        return effect->dispatcher(effect, opcode, index, value, ptr, 0.0f);
    }
    void setParameter(VstInt32 index, float value) { effect->setParameter(effect, index, value); }
    float getParameter(VstInt32 index) { return effect->getParameter(effect, index); }

    std::size_t countCalls(VstInt32 opcode) const {
        return static_cast<std::size_t>(
            std::count_if(calls.begin(), calls.end(), [&](const Call& call) { return call.opcode == opcode; }));
    }
    // Requests to repeat the offline notification.
    std::size_t queryFilesRequests() const {
        return static_cast<std::size_t>(std::count_if(calls.begin(), calls.end(), [](const Call& call) {
            return call.opcode == audioMasterOfflineRead && call.value == kVstOfflineQueryFiles;
        }));
    }

    AEffect* effect;
    std::vector<Call> calls;

private:
    static VstIntPtr VSTCALLBACK callback(AEffect* effect, VstInt32 opcode, VstInt32 index, VstIntPtr value,
                                          void* ptr, float /*opt*/) {
        if (opcode == audioMasterVersion) return 2400;
        auto* host = effect != nullptr ? reinterpret_cast<EditorHost*>(effect->resvd1) : nullptr;
        if (host == nullptr) return 0;
        host->calls.push_back({opcode, index, value, ptr});
        return opcode == audioMasterOfflineRead && value == kVstOfflineQueryFiles ? 1 : 0;
    }
};

std::string windowsPath(std::string path) {
    if (path.empty() || path[0] != '/') return path;
    std::replace(path.begin(), path.end(), '/', '\\');
    return "Z:" + path;
}

// The loaded plug-in library.
class Library {
public:
    explicit Library(const std::string& path) : module(LoadLibraryA(windowsPath(path).c_str())) {
        if (module != nullptr)
            entry = reinterpret_cast<VstPluginMainProc>(reinterpret_cast<void*>(GetProcAddress(module, "main")));
    }
    ~Library() {
        if (module != nullptr) FreeLibrary(module);
    }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    HMODULE module;
    VstPluginMainProc entry = nullptr;
};

void registerParentClass() {
    WNDCLASSA windowClass{};
    windowClass.lpfnWndProc = DefWindowProcA;
    windowClass.hInstance = GetModuleHandleA(nullptr);
    windowClass.hbrBackground = GetSysColorBrush(COLOR_WINDOW);
    windowClass.lpszClassName = kParentClass;
    RegisterClassA(&windowClass);
}

void pumpMessages() {
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

bool classRegistered(HMODULE module) {
    WNDCLASSA windowClass{};
    return GetClassInfoA(module, kEditorClass, &windowClass) != 0;
}

std::string className(HWND window) {
    char name[64] = {};
    GetClassNameA(window, name, sizeof name);
    return name;
}

std::string windowText(HWND window) {
    std::vector<char> text(static_cast<std::size_t>(GetWindowTextLengthA(window)) + 2, '\0');
    GetWindowTextA(window, text.data(), static_cast<int>(text.size()));
    return text.data();
}

// A window's rectangle in the client coordinates of another.
RECT rectIn(HWND window, HWND reference) {
    RECT rect{};
    GetWindowRect(window, &rect);
    MapWindowPoints(HWND_DESKTOP, reference, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

// The size of text drawn in the control's own font (WM_GETFONT), as the control draws it.
SIZE textExtent(HWND control, const std::string& text) {
    SIZE size{};
    HDC context = GetDC(control);
    const HGDIOBJ previous = SelectObject(context, reinterpret_cast<HFONT>(SendMessageA(control, WM_GETFONT, 0, 0)));
    GetTextExtentPoint32A(context, text.c_str(), static_cast<int>(text.size()), &size);
    SelectObject(context, previous);
    ReleaseDC(control, context);
    return size;
}

// Whether the control's client area holds text on one line: for an edit box, within its left
// and right margins.
bool holdsText(HWND control, const std::string& text, std::string& detail) {
    RECT client{};
    GetClientRect(control, &client);
    LONG room = client.right - client.left;
    char name[16] = {};
    GetClassNameA(control, name, sizeof name);
    if (_stricmp(name, "Edit") == 0) {
        const auto margins = static_cast<DWORD>(SendMessageA(control, EM_GETMARGINS, 0, 0));
        room -= static_cast<LONG>(LOWORD(margins)) + static_cast<LONG>(HIWORD(margins));
    }
    const SIZE size = textExtent(control, text);
    detail = "\"" + text + "\" is " + std::to_string(size.cx) + " x " + std::to_string(size.cy) + " pixels, room " +
             std::to_string(room) + " x " + std::to_string(client.bottom - client.top);
    return size.cx <= room && size.cy <= client.bottom - client.top;
}

// Whether an edit box shows its whole text: the first character at the left margin (not
// scrolled away) and the last one ending inside the box.
bool showsWholeText(HWND box, std::string& detail) {
    const std::string text = windowText(box);
    if (!holdsText(box, text, detail)) return false;
    if (text.empty()) return true;
    const auto first = static_cast<DWORD>(SendMessageA(box, EM_POSFROMCHAR, 0, 0));
    const auto last = static_cast<DWORD>(SendMessageA(box, EM_POSFROMCHAR, text.size() - 1, 0));
    RECT client{};
    GetClientRect(box, &client);
    const LONG firstX = static_cast<short>(LOWORD(first));
    const LONG lastRight = static_cast<short>(LOWORD(last)) + textExtent(box, text.substr(text.size() - 1)).cx;
    detail += ", characters from x " + std::to_string(firstX) + " to " + std::to_string(lastRight);
    return firstX >= 0 && lastRight <= client.right;
}

// One effect with its own host and the host's window that the editor opens in.
class EditorSession {
public:
    EditorSession(Library& library, bool visible = false, int x = 0, int y = 0) : host(library.entry) {
        parent = CreateWindowExA(0, kParentClass, "Hushmark test host", visible ? WS_POPUP | WS_VISIBLE : WS_OVERLAPPEDWINDOW,
                                 x, y, 400, 200, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    }
    ~EditorSession() {
        if (isOpen) closeEditor();
        destroyParent();
    }
    EditorSession(const EditorSession&) = delete;
    EditorSession& operator=(const EditorSession&) = delete;

    bool openEditor() {
        const bool answered = host.dispatch(effEditOpen, 0, 0, parent) != 0;
        isOpen = true;
        editor = nullptr;
        for (HWND child = GetWindow(parent, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
            if (className(child) == kEditorClass) editor = child;
        return answered;
    }
    void closeEditor() {
        host.dispatch(effEditClose);
        isOpen = false;
    }
    void destroyParent() {
        if (parent != nullptr) DestroyWindow(parent);
        parent = nullptr;
    }
    void idle() { host.dispatch(effEditIdle); }

    // The editor's children, walked from the top of their z-order: a new child window goes
    // below its older siblings, so this is the order of creation.
    std::vector<HWND> children() const {
        std::vector<HWND> list;
        for (HWND child = GetWindow(editor, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT))
            list.push_back(child);
        return list;
    }
    HWND control(const char* wantedClass, int identifier) const {
        for (HWND child : children())
            if (_stricmp(className(child).c_str(), wantedClass) == 0 && GetDlgCtrlID(child) == identifier) return child;
        return nullptr;
    }
    HWND editBox(VstInt32 parameter) const { return control("Edit", parameter); }
    HWND checkBox() const { return control("Button", kReplaceInput); }
    bool checked() const { return SendMessageA(checkBox(), BM_GETCHECK, 0, 0) == BST_CHECKED; }

    EditorHost host;
    HWND parent = nullptr;
    HWND editor = nullptr;
    bool isOpen = false;
};

// Keyboard input as a user gives it: WM_CHAR, one character at a time.
void typeChar(HWND box, char c) { SendMessageA(box, WM_CHAR, static_cast<WPARAM>(static_cast<unsigned char>(c)), 1); }

// Selects the whole text and deletes it with the backspace key.
void clearBox(HWND box) {
    SendMessageA(box, EM_SETSEL, 0, -1);
    typeChar(box, '\b');
}

void clickCheckBox(HWND box) { SendMessageA(box, BM_CLICK, 0, 0); }

// ---- Editor cases ----

void checkRect(EditorSession& session, const char* when) {
    CheckScope scope(std::string("getRect ") + when);
    ERect* rect = nullptr;
    EXPECT_EQ(session.host.dispatch(effEditGetRect, 0, 0, &rect), VstIntPtr{1});
    if (!EXPECT_TRUE(rect != nullptr, "the host's pointer receives the rectangle")) return;
    EXPECT_EQ(rect->top, 0);
    EXPECT_EQ(rect->left, 0);
    EXPECT_EQ(rect->bottom, 200);
    EXPECT_EQ(rect->right, 400);
}

void caseRect(Library& library) {
    EditorSession session(library);
    EXPECT_TRUE((session.host.effect->flags & effFlagsHasEditor) != 0, "the descriptor announces an editor");
    checkRect(session, "before open");
    session.openEditor();
    checkRect(session, "while open");
    if (EXPECT_TRUE(session.editor != nullptr, "the editor window exists")) {
        RECT client{};
        GetClientRect(session.editor, &client);
        EXPECT_EQ(client.right - client.left, 400L);
        EXPECT_EQ(client.bottom - client.top, 200L);
    }
    session.closeEditor();
    checkRect(session, "after close");
}

struct ExpectedControl {
    const char* className;
    const char* text;  // null: the date label
    int identifier;
    int x, y, width, height;
    LONG styleBits;  // style bits beside WS_CHILD | WS_VISIBLE that it must have
};

// Opened while the effect holds -2.5, 1920000, 4800, 1234567 and 1 (see caseControls).
constexpr ExpectedControl kExpectedControls[] = {
    {"Static", "Hushmark", 1000, 0, 0, 300, 40, 0},
    {"Static", "Detection Threshold [dB]: ", 0, 0, 20, 150, 20, 0},
    {"Edit", "-2.5", 0, 150, 20, 110, 20, ES_AUTOHSCROLL},
    {"Static", "Frame Length [Sa]: ", 0, 0, 40, 150, 20, 0},
    {"Edit", "1920000", 1, 150, 40, 110, 20, ES_AUTOHSCROLL},
    {"Static", "Segment Length [Sa]: ", 0, 0, 60, 150, 20, 0},
    {"Edit", "4800", 2, 150, 60, 110, 20, ES_AUTOHSCROLL},
    {"Static", "Segment Overlap [Sa]: ", 0, 0, 80, 150, 20, 0},
    {"Edit", "1234567", 3, 150, 80, 110, 20, ES_AUTOHSCROLL},
    // Reports clicks, which work the check box.
    {"Static", "Replace input file", 0, 30, 100, 150, 20, SS_NOTIFY},
    {"Button", "", 4, 0, 98, 30, 20, BS_AUTOCHECKBOX},
    {"Static", nullptr, 0, 200, 180, 200, 20, SS_RIGHT},
};

// "Compilation date: " followed by the build date as the compiler's date macro writes it (a
// three-letter month, the day padded to two places with a blank, the year) and one blank.
bool isDateLabel(const std::string& text) {
    const std::string prefix = "Compilation date: ";
    if (text.size() != prefix.size() + 12 || text.compare(0, prefix.size(), prefix) != 0 || text.back() != ' ')
        return false;
    const std::string date = text.substr(prefix.size(), 11);
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    bool monthOk = false;
    for (const char* month : months) monthOk = monthOk || date.compare(0, 3, month) == 0;
    int day = 0;
    int year = 0;
    char tail = 0;
    return monthOk && date[3] == ' ' && std::sscanf(date.c_str() + 4, "%2d %4d%c", &day, &year, &tail) == 2 &&
           day >= 1 && day <= 31 && year >= 2000 && (date[4] == ' ' || (date[4] >= '1' && date[4] <= '3'));
}

void caseControls(Library& library) {
    EditorSession session(library);
    // Values other than the defaults, set before the window opens: the boxes start with them,
    // in the shortest text that reads back as the same float.
    session.host.setParameter(0, -2.5f);
    session.host.setParameter(1, 1920000.0f);
    session.host.setParameter(3, 1234567.0f);
    session.host.setParameter(4, 1.0f);
    // An idle call before the window opens uses up the pending change: the check box must still
    // come up to date after the open.
    session.idle();
    EXPECT_EQ(session.openEditor(), true);
    if (!EXPECT_TRUE(session.editor != nullptr, "a child of class OfflineWindowClass in the host's window")) return;
    EXPECT_TRUE(GetWindowLongPtrA(session.editor, GWLP_USERDATA) != 0, "the window knows its editor");
    const RECT editorRect = rectIn(session.editor, session.parent);
    EXPECT_EQ(editorRect.left, 0L);
    EXPECT_EQ(editorRect.top, 0L);
    EXPECT_EQ(editorRect.right, 400L);
    EXPECT_EQ(editorRect.bottom, 200L);
    EXPECT_EQ(GetWindowLongA(session.editor, GWL_STYLE) & (WS_CHILD | WS_VISIBLE), static_cast<LONG>(WS_CHILD | WS_VISIBLE));

    const std::vector<HWND> children = session.children();
    if (!EXPECT_EQ(children.size(), std::size(kExpectedControls))) return;
    const auto font = reinterpret_cast<WPARAM>(GetStockObject(DEFAULT_GUI_FONT));
    for (std::size_t i = 0; i < children.size(); ++i) {
        const ExpectedControl& expected = kExpectedControls[i];
        const HWND child = children[i];
        CheckScope scope("control " + std::to_string(i + 1) + " (" + expected.className + ")");
        EXPECT_TRUE(_stricmp(className(child).c_str(), expected.className) == 0, "class is " + className(child));
        const std::string text = windowText(child);
        if (expected.text != nullptr) EXPECT_EQ(text, std::string(expected.text));
        else EXPECT_TRUE(isDateLabel(text), "date label reads \"" + text + "\"");
        EXPECT_EQ(GetDlgCtrlID(child), expected.identifier);
        const RECT rect = rectIn(child, session.editor);
        EXPECT_EQ(rect.left, static_cast<LONG>(expected.x));
        EXPECT_EQ(rect.top, static_cast<LONG>(expected.y));
        EXPECT_EQ(rect.right - rect.left, static_cast<LONG>(expected.width));
        EXPECT_EQ(rect.bottom - rect.top, static_cast<LONG>(expected.height));
        EXPECT_EQ(static_cast<WPARAM>(SendMessageA(child, WM_GETFONT, 0, 0)), font);
        const LONG style = GetWindowLongA(child, GWL_STYLE);
        EXPECT_EQ(style & (WS_CHILD | WS_VISIBLE), static_cast<LONG>(WS_CHILD | WS_VISIBLE));
        EXPECT_EQ(style & WS_BORDER, 0L);
        if (std::strcmp(expected.className, "Button") == 0) {
            EXPECT_EQ(style & BS_TYPEMASK, expected.styleBits);
            EXPECT_EQ(SendMessageA(child, BM_GETCHECK, 0, 0), static_cast<LRESULT>(BST_UNCHECKED));
        } else if (std::strcmp(expected.className, "Static") == 0) {
            EXPECT_EQ(style & (SS_TYPEMASK | SS_NOTIFY), expected.styleBits);
        } else {
            EXPECT_EQ(style & expected.styleBits, expected.styleBits);
        }
    }
    // Writing the boxes' texts at open handed nothing back to the effect: every value is the one
    // the host set (a text that did not read back exactly, such as 1.23457e+06, would change it).
    const std::array<float, 5> held = {-2.5f, 1920000.0f, 4800.0f, 1234567.0f, 1.0f};
    for (VstInt32 parameter = 0; parameter < 5; ++parameter)
        EXPECT_EQ(session.host.getParameter(parameter), held[static_cast<std::size_t>(parameter)]);
    EXPECT_EQ(session.host.countCalls(audioMasterAutomate), std::size_t{0});
    session.idle();
    EXPECT_EQ(session.checked(), true);
}

struct TypingCase {
    const char* name;
    VstInt32 parameter;
    const char* keys;
    std::vector<float> afterEachKey;  // the parameter after each key
    bool shownWhole;                  // the box shows the whole text (false: longer than any value)
};

void caseTyping(Library& library) {
    const TypingCase cases[] = {
        {"960 into Frame Length", 1, "960", {9.0f, 96.0f, 960.0f}, true},
        {"12abc", 1, "12abc", {1.0f, 12.0f, 12.0f, 12.0f, 12.0f}, true},
        {"96000 whole", 1, "96000", {9.0f, 96.0f, 960.0f, 9600.0f, 96000.0f}, true},
        {"1920000 whole", 1, "1920000", {1, 19, 192, 1920, 19200, 192000, 1920000}, true},
        // The longest frame length the run takes; float rounds the last two steps.
        {"2147483647 whole", 1, "2147483647",
         {2, 21, 214, 2147, 21474, 214748, 2147483, 21474836, 214748364.0f, 2147483647.0f}, true},
        {"threshold 2.5", 0, "2.5", {2.0f, 2.0f, 2.5f}, true},
        {"threshold -2.5", 0, "-2.5", {0.0f, -2.0f, -2.0f, -2.5f}, true},
        {"threshold -3", 0, "-3", {0.0f, -3.0f}, true},
        {"8 digits and a sign", 0, "-12345678", {0, -1, -12, -123, -1234, -12345, -123456, -1234567, -12345678}, true},
        {"leading blank", 2, " 42", {0.0f, 4.0f, 42.0f}, true},
        {"Segment Overlap 7", 3, "7", {7.0f}, true},
        // Only the first 19 characters reach the conversion: 0000000000000000001 is 1.
        {"22 characters", 2, "0000000000000000001234",
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1}, false},
    };
    for (const TypingCase& typing : cases) {
        CheckScope scope(typing.name);
        EditorSession session(library);
        session.openEditor();
        HWND box = session.editBox(typing.parameter);
        if (!EXPECT_TRUE(box != nullptr, "edit box of parameter " + std::to_string(typing.parameter))) continue;
        clearBox(box);
        EXPECT_EQ(windowText(box), std::string());
        EXPECT_EQ(session.host.getParameter(typing.parameter), 0.0f);  // clearing a box gives 0
        const std::size_t keyCount = std::strlen(typing.keys);
        for (std::size_t k = 0; k < keyCount; ++k) {
            typeChar(box, typing.keys[k]);
            CheckScope keyScope(std::string(typing.name) + ", key " + std::to_string(k + 1));
            EXPECT_EQ(session.host.getParameter(typing.parameter), typing.afterEachKey[k]);
        }
        EXPECT_EQ(windowText(box), std::string(typing.keys));
        std::string detail;
        if (typing.shownWhole) EXPECT_TRUE(showsWholeText(box, detail), detail);
        // The typed text reads as the value the effect now holds, so idle leaves it as typed
        // ("12abc" stays, and is not fed back as another value).
        session.idle();
        EXPECT_EQ(windowText(box), std::string(typing.keys));
        EXPECT_EQ(session.host.getParameter(typing.parameter), typing.afterEachKey[keyCount - 1]);
        for (VstInt32 other = 0; other < 5; ++other) {
            if (other == typing.parameter) continue;
            CheckScope otherScope(std::string(typing.name) + ", untouched parameter " + std::to_string(other));
            EXPECT_EQ(session.host.getParameter(other), kDefaults[other]);
        }
        // The editor never tells the host of values typed into it.
        EXPECT_EQ(session.host.countCalls(audioMasterAutomate), std::size_t{0});
    }
}

// Every text fits its control on one line, in the control's font, inside the window; every
// edit box holds the longest texts of values (8 digits and a sign, the largest frame length, the
// longest shortest-form float) shown whole once the host has set them.
void caseTextFits(Library& library) {
    EditorSession session(library);
    session.openEditor();
    if (!EXPECT_TRUE(session.editor != nullptr, "the editor window")) return;
    for (HWND child : session.children()) {
        const std::string text = windowText(child);
        CheckScope scope(className(child) + " \"" + text + "\"");
        const RECT rect = rectIn(child, session.editor);
        EXPECT_TRUE(rect.left >= 0 && rect.top >= 0 && rect.right <= 400 && rect.bottom <= 200, "inside the window");
        std::string detail;
        EXPECT_TRUE(holdsText(child, text, detail), detail);
    }
    struct Value {
        float value;
        const char* text;
    };
    const Value values[] = {
        {-12345678.0f, "-12345678"}, {2147483647.0f, "2147483648"}, {-3.4028235e38f, "-3.4028235e+38"},
        {-1.1754944e-38f, "-1.1754944e-38"}, {1920000.0f, "1920000"}, {-2.5f, "-2.5"},
    };
    for (VstInt32 parameter = 0; parameter < 4; ++parameter) {
        HWND box = session.editBox(parameter);
        for (const Value& value : values) {
            CheckScope scope("box " + std::to_string(parameter) + " showing " + value.text);
            session.host.setParameter(parameter, value.value);
            session.idle();
            EXPECT_EQ(windowText(box), std::string(value.text));
            std::string detail;
            EXPECT_TRUE(showsWholeText(box, detail), detail);
        }
        // The widest text of nine significant digits: room for every float's shortest form.
        std::string detail;
        EXPECT_TRUE(holdsText(box, "-8.88888888e-38", detail), detail);
    }
}

void expectQueryFiles(const EditorHost& host, std::size_t expected) {
    EXPECT_EQ(host.queryFilesRequests(), expected);
    for (const auto& call : host.calls) {
        if (call.opcode != audioMasterOfflineRead) continue;
        EXPECT_TRUE(call.ptr == nullptr, "the request carries no task");
        EXPECT_EQ(call.index, 1);  // readSource true
    }
}

void caseCheckBox(Library& library) {
    EditorSession session(library);
    session.openEditor();
    HWND box = session.checkBox();
    if (!EXPECT_TRUE(box != nullptr, "the check box exists")) return;
    {
        CheckScope scope("first click");
        clickCheckBox(box);
        EXPECT_EQ(session.checked(), true);
        EXPECT_EQ(session.host.getParameter(kReplaceInput), 1.0f);
        expectQueryFiles(session.host, 1);
        session.idle();  // brings the box to the state it already shows
        EXPECT_EQ(session.checked(), true);
    }
    {
        CheckScope scope("second click");
        clickCheckBox(box);
        EXPECT_EQ(session.checked(), false);
        EXPECT_EQ(session.host.getParameter(kReplaceInput), 0.0f);
        expectQueryFiles(session.host, 2);
    }
    for (VstInt32 other = 0; other < 4; ++other) EXPECT_EQ(session.host.getParameter(other), kDefaults[other]);
}

void caseIdle(Library& library) {
    // Shown, so that its boxes can take the keyboard focus as for a user.
    EditorSession session(library, true, 40, 30);
    session.openEditor();
    session.idle();
    struct Step {
        float value;
        bool checkedAfterIdle;
    };
    const Step steps[] = {{1.0f, true}, {0.5f, false}, {1.0f, true}, {0.0f, false}, {1.9f, true}, {2.0f, false}};
    for (const Step& step : steps) {
        CheckScope scope("host sets Replace input file to " + std::to_string(step.value));
        const bool before = session.checked();
        session.host.setParameter(kReplaceInput, step.value);
        EXPECT_EQ(session.checked(), before);  // only idle brings the box up to date
        session.idle();
        EXPECT_EQ(session.checked(), step.checkedAfterIdle);
    }
    {
        // A project load sets every parameter; 1234567 and 0.1 are texts a six-digit form
        // ("1.23457e+06", "0.100000") would not give back exactly.
        CheckScope scope("numeric parameters set by the host");
        const float loaded[4] = {-2.5f, 1920000.0f, 1234567.0f, 0.1f};
        const char* const shown[4] = {"-2.5", "1920000", "1234567", "0.1"};
        const char* const defaultTexts[4] = {"5", "96000", "4800", "1600"};
        for (VstInt32 p = 0; p < 4; ++p) session.host.setParameter(p, loaded[p]);
        for (VstInt32 p = 0; p < 4; ++p) EXPECT_EQ(windowText(session.editBox(p)), std::string(defaultTexts[p]));
        session.idle();
        for (VstInt32 p = 0; p < 4; ++p) {
            CheckScope boxScope("box " + std::to_string(p));
            EXPECT_EQ(windowText(session.editBox(p)), std::string(shown[p]));
            std::string detail;
            EXPECT_TRUE(showsWholeText(session.editBox(p), detail), detail);
            // Writing the text handed no other value back to the effect.
            EXPECT_EQ(session.host.getParameter(p), loaded[p]);
        }
    }
    {
        CheckScope scope("host changes while the user is in a box");
        HWND frame = session.editBox(1);
        HWND segment = session.editBox(2);
        SetForegroundWindow(session.parent);
        SetFocus(frame);
        pumpMessages();
        if (EXPECT_TRUE(GetFocus() == frame, "the Frame Length box has the keyboard focus")) {
            session.host.setParameter(1, 48000.0f);
            session.host.setParameter(2, 2048.0f);
            session.idle();
            EXPECT_EQ(windowText(frame), std::string("1920000"));  // the user's box is left alone
            EXPECT_EQ(windowText(segment), std::string("2048"));
            session.idle();
            EXPECT_EQ(windowText(frame), std::string("1920000"));
            SetFocus(segment);
            pumpMessages();
            EXPECT_TRUE(GetFocus() == segment, "the Segment Length box has the keyboard focus");
            session.idle();  // the user has left the box: it now shows the held value
            EXPECT_EQ(windowText(frame), std::string("48000"));
            EXPECT_EQ(session.host.getParameter(1), 48000.0f);
            EXPECT_EQ(session.host.getParameter(2), 2048.0f);
        }
    }
    {
        // Closed, with the host's window still up: the window is no longer the editor's to write.
        CheckScope scope("host change after close");
        session.closeEditor();
        session.host.setParameter(3, 640.0f);
        session.idle();
        EXPECT_EQ(windowText(session.editBox(3)), std::string("0.1"));
    }
    // The host set the switch: it is not asked to notify again.
    EXPECT_EQ(session.host.queryFilesRequests(), std::size_t{0});
    EXPECT_EQ(session.host.countCalls(audioMasterAutomate), std::size_t{0});
}

HWND checkBoxLabel(const EditorSession& session) {
    for (HWND child : session.children())
        if (_stricmp(className(child).c_str(), "Static") == 0 && windowText(child) == "Replace input file") return child;
    return nullptr;
}

// A click on the label "Replace input file" does what a click on the box does: the same calls
// to the host, in the same order, and the same state.
void caseLabelClick(Library& library) {
    EditorSession byBox(library);
    EditorSession byLabel(library);
    byBox.openEditor();
    byLabel.openEditor();
    HWND label = checkBoxLabel(byLabel);
    if (!EXPECT_TRUE(label != nullptr && byBox.checkBox() != nullptr, "label and check box")) return;
    for (int click = 1; click <= 2; ++click) {
        CheckScope scope("click " + std::to_string(click));
        clickCheckBox(byBox.checkBox());
        const LPARAM where = MAKELPARAM(5, 5);
        SendMessageA(label, WM_LBUTTONDOWN, MK_LBUTTON, where);
        SendMessageA(label, WM_LBUTTONUP, 0, where);
        const float expected = click == 1 ? 1.0f : 0.0f;
        EXPECT_EQ(byLabel.host.getParameter(kReplaceInput), expected);
        EXPECT_EQ(byLabel.checked(), click == 1);
        expectQueryFiles(byLabel.host, static_cast<std::size_t>(click));
        if (EXPECT_EQ(byLabel.host.calls.size(), byBox.host.calls.size())) {
            for (std::size_t i = 0; i < byBox.host.calls.size(); ++i) {
                CheckScope callScope("call " + std::to_string(i + 1) + " to the host");
                EXPECT_EQ(byLabel.host.calls[i].opcode, byBox.host.calls[i].opcode);
                EXPECT_EQ(byLabel.host.calls[i].index, byBox.host.calls[i].index);
                EXPECT_EQ(byLabel.host.calls[i].value, byBox.host.calls[i].value);
                EXPECT_TRUE(byLabel.host.calls[i].ptr == byBox.host.calls[i].ptr, "the same pointer");
            }
        }
        byLabel.idle();
        EXPECT_EQ(byLabel.checked(), click == 1);
    }
    for (VstInt32 other = 0; other < 4; ++other) EXPECT_EQ(byLabel.host.getParameter(other), kDefaults[other]);
}

void caseTwoEditors(Library& library) {
    EditorSession first(library);
    EditorSession second(library);
    first.openEditor();
    second.openEditor();
    if (!EXPECT_TRUE(first.editor != nullptr && second.editor != nullptr && first.editor != second.editor,
                     "two editor windows"))
        return;
    EXPECT_TRUE(classRegistered(library.module), "registered while both are open");
    {
        CheckScope scope("typing into the first");
        HWND box = first.editBox(1);
        clearBox(box);
        typeChar(box, '5');
        EXPECT_EQ(first.host.getParameter(1), 5.0f);
        EXPECT_EQ(second.host.getParameter(1), 96000.0f);
    }
    {
        CheckScope scope("clicking the second");
        clickCheckBox(second.checkBox());
        EXPECT_EQ(second.host.getParameter(kReplaceInput), 1.0f);
        EXPECT_EQ(first.host.getParameter(kReplaceInput), 0.0f);
        EXPECT_EQ(second.host.queryFilesRequests(), std::size_t{1});
        EXPECT_EQ(first.host.queryFilesRequests(), std::size_t{0});
        first.idle();
        second.idle();
        EXPECT_EQ(first.checked(), false);
        EXPECT_EQ(second.checked(), true);
    }
    {
        // The host takes its window down first, then closes the editor: the window class must
        // outlive this close, because the second editor's window still uses it.
        CheckScope scope("first closed");
        first.destroyParent();
        first.closeEditor();
        EXPECT_TRUE(classRegistered(library.module), "registered while the second is open");
        HWND box = second.editBox(2);
        clearBox(box);
        typeChar(box, '8');
        EXPECT_EQ(second.host.getParameter(2), 8.0f);
        EXPECT_EQ(first.host.getParameter(2), 4800.0f);
    }
    {
        CheckScope scope("both closed");
        second.destroyParent();
        second.closeEditor();
        EXPECT_TRUE(!classRegistered(library.module), "unregistered after the last close");
    }
}

// Hosts close and open editors in either order and sometimes close twice; the class count must
// stay balanced and a new window must always work. Windows refuses to unregister a class while
// a window of it exists, so after a close that comes before the host destroys its window the
// class may stay registered; the next open must then use it as it is.
void caseReopen(Library& library) {
    EditorSession session(library);
    auto reopen = [&](const std::string& when) {
        CheckScope scope("open " + when);
        session.parent = CreateWindowExA(0, kParentClass, "again", WS_OVERLAPPEDWINDOW, 0, 0, 400, 200, nullptr,
                                         nullptr, GetModuleHandleA(nullptr), nullptr);
        session.openEditor();
        if (!EXPECT_TRUE(session.editor != nullptr, "a new editor window")) return;
        EXPECT_EQ(session.children().size(), std::size(kExpectedControls));
        EXPECT_TRUE(classRegistered(library.module), "registered while open");
        HWND box = session.editBox(0);
        clearBox(box);
        typeChar(box, '3');
        EXPECT_EQ(session.host.getParameter(0), 3.0f);
    };
    session.openEditor();
    session.closeEditor();
    session.closeEditor();  // a second close of the same editor counts nothing
    session.destroyParent();

    reopen("after a close before the window went, and a second close");
    {
        // This close is the only one of an open window: the count returns to 0 with no window
        // left, so the class goes. An unbalanced count (the second close above counted) would
        // keep it.
        CheckScope scope("window destroyed, then closed");
        session.destroyParent();
        session.closeEditor();
        EXPECT_TRUE(!classRegistered(library.module), "unregistered after the last close");
    }
    reopen("after the class was unregistered");
    session.destroyParent();
    session.closeEditor();
    EXPECT_TRUE(!classRegistered(library.module), "unregistered again");
}

// The host deletes the effect while its editor window is still up (without effEditClose); the
// window then belongs to nobody and typing into it must reach nothing.
void caseOrphanWindow(Library& library) {
    EditorSession session(library);
    session.openEditor();
    HWND box = session.editBox(1);
    if (!EXPECT_TRUE(box != nullptr, "edit box")) return;
    session.host.closeEffect();
    session.isOpen = false;
    EXPECT_EQ(GetWindowLongPtrA(session.editor, GWLP_USERDATA), LONG_PTR{0});
    clearBox(box);
    typeChar(box, '7');
    clickCheckBox(session.control("Button", kReplaceInput));
    EXPECT_EQ(windowText(box), std::string("7"));  // the process is still alive to see it
}

// Input from the devices themselves, through the system's input queue: key strokes into the
// focused Frame Length box (the system turns them into WM_KEYDOWN and WM_CHAR), and a mouse
// click on the check box. The window is shown, as for a user.
void sendInputs(std::vector<INPUT> inputs) {
    SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
    for (int i = 0; i < 8; ++i) {
        pumpMessages();
        Sleep(10);
    }
}

void pressKey(WORD virtualKey) {
    INPUT down{};
    down.type = INPUT_KEYBOARD;
    down.ki.wVk = virtualKey;
    INPUT up = down;
    up.ki.dwFlags = KEYEVENTF_KEYUP;
    sendInputs({down, up});
}

void caseDeviceInput(Library& library) {
    EditorSession session(library, true, 40, 30);
    session.openEditor();
    if (!EXPECT_TRUE(session.editor != nullptr, "the editor window")) return;
    SetForegroundWindow(session.parent);
    HWND box = session.editBox(1);
    SetFocus(box);
    pumpMessages();
    EXPECT_TRUE(GetFocus() == box, "the Frame Length box has the keyboard focus");
    SendMessageA(box, EM_SETSEL, 0, -1);
    pressKey(VK_BACK);
    EXPECT_EQ(session.host.getParameter(1), 0.0f);
    const float afterKey[] = {9.0f, 96.0f, 960.0f};
    for (int k = 0; k < 3; ++k) {
        CheckScope scope("key " + std::string(1, "960"[k]));
        pressKey(static_cast<WORD>("960"[k]));  // the digit keys' virtual keys are their characters
        EXPECT_EQ(session.host.getParameter(1), afterKey[k]);
    }
    EXPECT_EQ(windowText(box), std::string("960"));

    RECT rect{};
    GetWindowRect(session.checkBox(), &rect);
    SetCursorPos((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    INPUT down{};
    down.type = INPUT_MOUSE;
    down.mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
    INPUT up = down;
    up.mi.dwFlags = MOUSEEVENTF_LEFTUP;
    sendInputs({down, up});
    EXPECT_EQ(session.checked(), true);
    EXPECT_EQ(session.host.getParameter(kReplaceInput), 1.0f);
    EXPECT_EQ(session.host.queryFilesRequests(), std::size_t{1});

    // A mouse click on the label's text clears the box again.
    CheckScope scope("click on the label");
    HWND label = checkBoxLabel(session);
    if (!EXPECT_TRUE(label != nullptr, "the check box's label")) return;
    GetWindowRect(label, &rect);
    SetCursorPos(rect.left + textExtent(label, "Replace").cx / 2, (rect.top + rect.bottom) / 2);
    sendInputs({down, up});
    EXPECT_EQ(session.checked(), false);
    EXPECT_EQ(session.host.getParameter(kReplaceInput), 0.0f);
    EXPECT_EQ(session.host.queryFilesRequests(), std::size_t{2});
}

struct EditorCase {
    const char* name;
    void (*run)(Library&);
};

constexpr EditorCase kEditorCases[] = {
    {"rect", caseRect},
    {"controls", caseControls},
    {"typing", caseTyping},
    {"checkbox", caseCheckBox},
    {"label-click", caseLabelClick},
    {"text-fits", caseTextFits},
    {"idle", caseIdle},
    {"two-editors", caseTwoEditors},
    {"reopen", caseReopen},
    {"orphan", caseOrphanWindow},
    {"device-input", caseDeviceInput},
};

// ---- Screenshot ----

int showForScreenshot(Library& library, const std::string& readyPath, const std::string& donePath) {
    EditorSession session(library, true, 40, 30);
    // Held values other than the defaults, as after a project load: the window shows them.
    session.host.setParameter(0, -2.5f);
    session.host.setParameter(1, 1920000.0f);
    session.openEditor();
    if (!EXPECT_TRUE(session.editor != nullptr, "the editor window")) return hushmark_test::exitCode();
    clickCheckBox(session.checkBox());
    session.idle();
    UpdateWindow(session.parent);
    for (int i = 0; i < 20; ++i) {
        pumpMessages();
        Sleep(25);
    }
    RECT rect{};
    GetWindowRect(session.editor, &rect);
    EXPECT_TRUE(IsWindowVisible(session.editor) != 0, "the editor is visible");
    {
        std::FILE* ready = std::fopen(windowsPath(readyPath + ".part").c_str(), "w");
        if (!EXPECT_TRUE(ready != nullptr, "ready file")) return hushmark_test::exitCode();
        std::fprintf(ready, "%ld %ld %ld %ld\n", rect.left, rect.top, rect.right - rect.left, rect.bottom - rect.top);
        std::fclose(ready);
        MoveFileA(windowsPath(readyPath + ".part").c_str(), windowsPath(readyPath).c_str());
    }
    // Keep painting until the screenshot has been taken (at most a minute).
    for (int i = 0; i < 2400 && GetFileAttributesA(windowsPath(donePath).c_str()) == INVALID_FILE_ATTRIBUTES; ++i) {
        pumpMessages();
        Sleep(25);
    }
    return hushmark_test::exitCode();
}

// ---- Offline job ----

int runOffline(Library& library, const std::string& mode, int channelCount, const std::string& inputPath,
               const std::string& referencePath, const std::string& outputPath) {
    CheckScope scope("offline job, " + mode);
    hushmark_test::Channels input;
    hushmark_test::Channels reference;
    if (!EXPECT_TRUE(hushmark_test::readRaw(windowsPath(inputPath), channelCount, input), inputPath) ||
        !EXPECT_TRUE(hushmark_test::readRaw(windowsPath(referencePath), channelCount, reference), referencePath))
        return hushmark_test::exitCode();

    // The threaded runs against the single-threaded one: the same operations on the same values,
    // so the same bits.
    hushmark_test::Channels single;
    hushmark_test::Channels output;
    std::string error;
    if (!EXPECT_TRUE(hushmark_test::runComparisonJob(library.entry, input, mode == "replace", single, error, 1), error))
        return hushmark_test::exitCode();
    for (const std::int32_t threads : {3, 0}) {
        if (!EXPECT_TRUE(hushmark_test::runComparisonJob(library.entry, input, mode == "replace", output, error, threads),
                         error))
            return hushmark_test::exitCode();
        bool same = output.size() == single.size();
        for (std::size_t ch = 0; same && ch < output.size(); ++ch) {
            same = output[ch].size() == single[ch].size() &&
                   std::memcmp(output[ch].data(), single[ch].data(), output[ch].size() * sizeof(float)) == 0;
        }
        const std::string what = threads == 0 ? "the machine's cores" : std::to_string(threads) + " threads";
        EXPECT_TRUE(same, "with " + what + " the single-threaded run's samples, bit for bit");
    }
    std::printf("%s: the same samples with 1 thread, 3 threads and the machine's cores (%u)\n", mode.c_str(),
                std::thread::hardware_concurrency());
    EXPECT_TRUE(hushmark_test::writeRaw(windowsPath(outputPath), output), outputPath);

    const hushmark_test::Comparison comparison = hushmark_test::compareChannels(output, reference, input);
    std::printf("%s: %zu channel(s) of %zu samples; largest difference from the Linux build %.9g "
                "(%.3g of the signal's peak %.6g) at channel %zu, sample %zu; %zu of %zu samples identical\n",
                mode.c_str(), output.size(), output.empty() ? std::size_t{0} : output[0].size(),
                comparison.largestDifference, comparison.largestDifference / comparison.peak, comparison.peak,
                comparison.channel, comparison.sample, comparison.identical, comparison.total);
    EXPECT_TRUE(comparison.sameShape, "the same channel count and length as the Linux output");
    // Both builds do the same float and double operations in the same order with SSE2 rounding,
    // so they can part only where the two C libraries round a log, atan2, sin or cos result
    // differently. That moves a bin by about one float ulp (6e-8 relative); the inverse
    // transform of a 8192-point segment sums such errors to about sqrt(8192)·6e-8 ≈ 5e-6 of the
    // peak, inside the bound of 1e-5 of the peak. Anything larger means the builds decided
    // differently (a segment's noise flag) or computed differently: the fault to catch.
    EXPECT_TRUE(comparison.largestDifference <= 1e-5 * comparison.peak, "every sample within 1e-5 of the peak");
    EXPECT_TRUE(comparison.changedFromInput, "the effect changed the signal");
    return hushmark_test::exitCode();
}

// ---- Analysis ----

// The same bound as for the samples (see runOffline), carried through each figure: a magnitude
// or profile bin within kRelative of the largest, a flatness margin (10 ln of a ratio of means of
// magnitudes) within 10 · 2 · kRelative dB, an output energy over n positions within
// 2 · kRelative · peak · sqrt(n · E) (the sum of 2 |x| |dx|) plus the n·ε·E of the sum itself.
constexpr double kRelative = 1e-5;

int compareAnalysis(const hushmark_test::AnalysisRecord& got, const hushmark_test::AnalysisRecord& want, double peak) {
    ZelAnalysisHeader a{};
    ZelAnalysisHeader b{};
    if (!EXPECT_TRUE(got.size() >= sizeof a && want.size() >= sizeof b, "both records hold a header"))
        return hushmark_test::exitCode();
    std::memcpy(&a, got.data(), sizeof a);
    std::memcpy(&b, want.data(), sizeof b);
    const bool sameLayout = a.requiredSize == b.requiredSize && a.frameCount == b.frameCount &&
                            a.segmentTotal == b.segmentTotal && a.profileBins == b.profileBins &&
                            a.fftSize == b.fftSize && a.framesOffset == b.framesOffset &&
                            a.flagsOffset == b.flagsOffset && a.marginsOffset == b.marginsOffset &&
                            a.profileOffset == b.profileOffset && got.size() == want.size();
    if (!EXPECT_TRUE(sameLayout, "the record's layout as on Linux")) return hushmark_test::exitCode();
    EXPECT_TRUE(a.version == b.version && a.runState == b.runState && a.channel == b.channel &&
                    a.channelCount == b.channelCount && a.sampleRate == b.sampleRate && a.firstSample == b.firstSample &&
                    a.length == b.length && a.threshold == b.threshold && a.frameLength == b.frameLength &&
                    a.segmentLength == b.segmentLength && a.segmentOverlap == b.segmentOverlap,
                "the header as on Linux");
    int framesDiffering = 0;
    for (std::int32_t k = 0; k < a.frameCount; ++k) {
        ZelFrameEntry f{};
        ZelFrameEntry g{};
        std::memcpy(&f, got.data() + a.framesOffset + k * sizeof f, sizeof f);
        std::memcpy(&g, want.data() + b.framesOffset + k * sizeof g, sizeof g);
        const double n = f.ownedLength;
        const auto close = [&](double x, double y) {
            return std::fabs(x - y) <= 2 * kRelative * peak * std::sqrt(n * std::max(x, y)) + n * DBL_EPSILON * y;
        };
        const bool same = f.firstSample == g.firstSample && f.length == g.length && f.segmentCount == g.segmentCount &&
                          f.firstSegment == g.firstSegment && f.state == g.state && f.ownedStart == g.ownedStart &&
                          f.ownedLength == g.ownedLength && f.noiseSamples == g.noiseSamples &&
                          f.noiseInputEnergy == g.noiseInputEnergy && f.otherInputEnergy == g.otherInputEnergy &&
                          close(f.noiseOutputEnergy, g.noiseOutputEnergy) && close(f.otherOutputEnergy, g.otherOutputEnergy);
        if (!same) ++framesDiffering;
    }
    EXPECT_EQ(framesDiffering, 0);
    EXPECT_TRUE(std::memcmp(got.data() + a.flagsOffset, want.data() + b.flagsOffset, a.segmentTotal) == 0,
                "the same noise flags");
    int marginsDiffering = 0;
    for (std::uint64_t i = 0; a.marginsOffset != 0 && i < a.segmentTotal; ++i) {
        float x = 0, y = 0;
        std::memcpy(&x, got.data() + a.marginsOffset + i * sizeof x, sizeof x);
        std::memcpy(&y, want.data() + b.marginsOffset + i * sizeof y, sizeof y);
        if (!(x == y || std::fabs(x - y) <= 20 * kRelative)) ++marginsDiffering;
    }
    EXPECT_TRUE(a.marginsOffset != 0, "the margins were kept");
    EXPECT_EQ(marginsDiffering, 0);
    double largest = 0;
    std::vector<float> p(static_cast<std::size_t>(a.profileBins)), q(p.size());
    std::memcpy(p.data(), got.data() + a.profileOffset, p.size() * sizeof(float));
    std::memcpy(q.data(), want.data() + b.profileOffset, q.size() * sizeof(float));
    for (float v : q) largest = std::max(largest, static_cast<double>(std::fabs(v)));
    int binsDiffering = 0;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (!(std::fabs(static_cast<double>(p[i]) - q[i]) <= kRelative * largest)) ++binsDiffering;
    }
    EXPECT_EQ(binsDiffering, 0);
    std::printf("channel %d: %d frames, %llu segments, %d profile bins compared\n", a.channel, a.frameCount,
                static_cast<unsigned long long>(a.segmentTotal), a.profileBins);
    return hushmark_test::exitCode();
}

int runAnalysis(Library& library, int channelCount, const std::string& inputPath, const std::string& referencePath) {
    CheckScope scope("analysis");
    hushmark_test::Channels input;
    std::vector<hushmark_test::AnalysisRecord> reference;
    if (!EXPECT_TRUE(hushmark_test::readRaw(windowsPath(inputPath), channelCount, input), inputPath) ||
        !EXPECT_TRUE(hushmark_test::readRecords(windowsPath(referencePath), reference), referencePath))
        return hushmark_test::exitCode();
    std::vector<hushmark_test::AnalysisRecord> records;
    std::string error;
    if (!EXPECT_TRUE(hushmark_test::runAnalysisJob(library.entry, input, records, error), error))
        return hushmark_test::exitCode();
    if (!EXPECT_TRUE(records.size() == reference.size(), "a record per channel")) return hushmark_test::exitCode();
    double peak = 0;
    for (const auto& channel : input)
        for (float x : channel) peak = std::max(peak, static_cast<double>(std::fabs(x)));
    for (std::size_t ch = 0; ch < records.size(); ++ch) compareAnalysis(records[ch], reference[ch], peak);
    return hushmark_test::exitCode();
}

// ---- Long streamed job ----

// Speech-like test audio made from the position alone, so that a stretch read twice is the same:
// tone bursts of 0.3 s with 0.2 s of hiss alone between them; the right channel holds its tone
// without a pause for its first 3 minutes, so that its first frames wait for a profile and are
// read again. The tones repeat every second, so one second of each is computed once: the host
// makes and checks a billion samples on the thread that drives the effect, and the effect's
// threads would otherwise wait for it.
enum class RightChannel { speech, dead, hiss };

class StreamSignal {
public:
    static constexpr std::int64_t kRate = 48000;

    explicit StreamSignal(RightChannel right = RightChannel::speech) : right_(right) {
        for (int channel = 0; channel < 2; ++channel) {
            const double f0 = channel == 0 ? 220.0 : 330.0;
            tones_[channel].resize(static_cast<std::size_t>(kRate));
            for (std::int64_t i = 0; i < kRate; ++i) {
                const double t = static_cast<double>(i) / static_cast<double>(kRate);
                tones_[channel][static_cast<std::size_t>(i)] = 0.5 * std::sin(2 * 3.14159265358979323846 * f0 * t);
            }
        }
    }

    float at(int channel, std::int64_t position) const {
        if (right_ == RightChannel::dead && channel == 1) return 0.0f;
        std::uint32_t h = static_cast<std::uint32_t>(position) * 2654435761u ^ static_cast<std::uint32_t>(position >> 32) ^
                          (static_cast<std::uint32_t>(channel) + 1u) * 0x9E3779B9u;
        h ^= h >> 16;
        h *= 0x85EBCA6Bu;
        h ^= h >> 13;
        const double noise = static_cast<double>(h >> 8) / 8388608.0 - 1.0;
        const bool waiting = channel == 1 && position < 3 * 60 * kRate;
        const double gate = waiting || position % (kRate / 2) < kRate * 3 / 10 ? 1.0 : 0.0;
        const double tone = tones_[channel][static_cast<std::size_t>(position % kRate)];
        if (right_ == RightChannel::hiss && channel == 1) return static_cast<float>(0.03 * noise);
        return static_cast<float>(gate * tone + 0.03 * noise);
    }

private:
    RightChannel right_;
    std::vector<double> tones_[2];
};

int runStream(Library& library, double minutes, std::int32_t threads, RightChannel right = RightChannel::speech,
              float segmentOverlap = -1.0f) {
    const bool deadRight = right == RightChannel::dead;
    const bool hissRight = right == RightChannel::hiss;
    CheckScope scope(deadRight ? "streamed job, dead right channel"
                               : hissRight ? "streamed job, right channel of hiss alone" : "streamed job");
    const auto length = static_cast<std::int64_t>(minutes * 60.0 * 48000.0);
    const StreamSignal signal(right);
    hushmark::testing::MemoryHost host(2, length, 48000.0, [&signal](std::int32_t channel, std::int64_t position, std::span<float> out) {
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = signal.at(channel, position + static_cast<std::int64_t>(i));
    });
    host.readBlock = 8192;
    host.writeBlock = 8192;
    host.recordWriteSamples = false;
    host.keepOutput = false;
    host.maxReads = 4 * length / 8192 + 1000;
    std::int64_t next[2] = {0, 0};
    std::int64_t blockStart[2] = {-1, -1};
    std::int64_t changed = 0;
    bool ordered = true;
    bool finite = true;
    bool silentRight = true;  // with a dead right channel: +0.0 everywhere on the right
    bool keptRight = true;    // with hiss alone on the right: every sample as it went in
    host.sink = [&](std::int32_t channel, std::int64_t position, std::span<const float> block) {
        const auto ch = static_cast<std::size_t>(channel);
        if (position != blockStart[ch]) {
            ordered = ordered && position == next[ch];
            blockStart[ch] = position;
        }
        next[ch] = std::max(next[ch], position + static_cast<std::int64_t>(block.size()));
        // Every sample is checked for being finite; every sixteenth block against the input.
        const bool compare = (position / 8192) % 16 == 0;
        for (std::size_t i = 0; i < block.size(); ++i) {
            finite = finite && std::isfinite(block[i]);
            if (deadRight && channel == 1) silentRight = silentRight && block[i] == 0.0f && !std::signbit(block[i]);
            if (hissRight && channel == 1) {
                keptRight = keptRight && block[i] == signal.at(channel, position + static_cast<std::int64_t>(i));
            } else if (compare && block[i] != signal.at(channel, position + static_cast<std::int64_t>(i))) {
                ++changed;
            }
        }
    };
    if (!EXPECT_TRUE(host.create(library.entry) != nullptr, "the entry made an effect")) return hushmark_test::exitCode();
    if (segmentOverlap >= 0.0f) {
        host.setParameter(3, segmentOverlap);
        host.setParameter(0, 0.0f);  // at that overlap the detector's margins are lower
    }
    if (threads != 0 && !EXPECT_TRUE(host.setRunOptions(0, threads), "the effect took the thread count"))
        return hushmark_test::exitCode();
    const DWORD started = GetTickCount();
    const bool ran = host.runJob();
    const DWORD elapsed = GetTickCount() - started;
    host.close();
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters);
    std::printf("%.0f minutes of stereo audio (%lld samples per channel), %s: %s in %.1f s; peak working set %.1f MB; "
                "%lld samples of the compared blocks changed\n",
                minutes, static_cast<long long>(length),
                threads == 0 ? ("the machine's " + std::to_string(std::thread::hardware_concurrency()) + " cores").c_str()
                             : (std::to_string(threads) + " threads").c_str(),
                ran ? "done" : "FAILED", elapsed / 1000.0,
                static_cast<double>(counters.PeakWorkingSetSize) / (1024.0 * 1024.0), static_cast<long long>(changed));
    EXPECT_TRUE(ran, "offlineRun answered true");
    EXPECT_EQ(host.protocolErrors, 0);
    EXPECT_TRUE(ordered, "blocks written in order");
    EXPECT_TRUE(next[0] == length && next[1] == length, "every position written");
    EXPECT_TRUE(finite, "every sample finite");
    EXPECT_TRUE(changed > 0, "the effect changed the signal");
    if (deadRight) EXPECT_TRUE(silentRight, "the dead right channel came out as silence");
    if (hissRight) EXPECT_TRUE(keptRight, "the right channel of hiss alone came out as it went in");
    return hushmark_test::exitCode();
}

int usage() {
    std::printf("usage: hushmark_wintest DLL editor CASE | screenshot READY DONE | "
                "offline MODE CHANNELS INPUT REFERENCE OUTPUT | analysis CHANNELS INPUT REFERENCE | "
                "stream MINUTES [THREADS] | stream-dead-right MINUTES | stream-hiss-right MINUTES | "
                "stream-overlap MINUTES OVERLAP\n");
    return 100;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return usage();
    registerParentClass();
    Library library(argv[1]);
    if (library.module == nullptr || library.entry == nullptr) {
        std::printf("cannot load %s or find its entry \"main\" (error %lu)\n", argv[1], GetLastError());
        return 100;
    }
    const std::string command = argv[2];
    if (command == "editor" && argc == 4) {
        for (const EditorCase& editorCase : kEditorCases) {
            if (editorCase.name != std::string(argv[3])) continue;
            CheckScope scope(editorCase.name);
            editorCase.run(library);
            return hushmark_test::exitCode();
        }
        std::printf("unknown editor case %s\n", argv[3]);
        return 100;
    }
    if (command == "screenshot" && argc == 5) return showForScreenshot(library, argv[3], argv[4]);
    if (command == "offline" && argc == 8 && (std::string(argv[3]) == "newfile" || std::string(argv[3]) == "replace"))
        return runOffline(library, argv[3], std::atoi(argv[4]), argv[5], argv[6], argv[7]);
    if (command == "analysis" && argc == 6) return runAnalysis(library, std::atoi(argv[3]), argv[4], argv[5]);
    if (command == "stream" && (argc == 4 || argc == 5))
        return runStream(library, std::atof(argv[3]), argc == 5 ? std::atoi(argv[4]) : 0);
    if (command == "stream-dead-right" && argc == 4) return runStream(library, std::atof(argv[3]), 0, RightChannel::dead);
    if (command == "stream-hiss-right" && argc == 4) return runStream(library, std::atof(argv[3]), 0, RightChannel::hiss);
    if (command == "stream-overlap" && argc == 5) {
        return runStream(library, std::atof(argv[3]), 0, RightChannel::speech, static_cast<float>(std::atof(argv[4])));
    }
    return usage();
}
