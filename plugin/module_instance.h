// The module instance handle of the loaded plug-in library (32-bit Windows only).
//
// DllMain stores it on every call; the editor registers its window class and creates its
// windows with it. Declared with the handle's own structure type so that this header does not
// pull <windows.h> into the files that include it: HINSTANCE is HINSTANCE__*.
#pragma once

struct HINSTANCE__;

extern HINSTANCE__* moduleInstance;
