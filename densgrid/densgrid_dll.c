/* Entry point of the Windows DLL (densgrid32.dll, densgrid64.dll).
 *
 * The DLL is linked without the MinGW C runtime's start-up code
 * (-nostartfiles), so this is all that runs when a process loads or unloads
 * it or starts a thread: nothing. The library has no initialisation of its
 * own, and the runtime's start-up would act on the host process: its TLS
 * callback resets the x87 control word (fninit) of every thread started after
 * the load, and it registers exception frames and exit handlers. */
#include <windows.h>

BOOL WINAPI DllMainCRTStartup(HINSTANCE instance, DWORD reason, LPVOID reserved);

BOOL WINAPI DllMainCRTStartup(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
