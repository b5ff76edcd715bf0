// Loading, installing and unloading the management controller's IPMI driver library, and
// the controller reset.
#ifndef TARN_LXJOLTUTIL_H
#define TARN_LXJOLTUTIL_H

#include "platform/Ipmi.h"

// Process-wide state of the loaded driver library.
extern void* joltipmiLib;           // dlopen handle, nullptr when none is loaded
extern JOLTIPMCommandFn pfnCommand; // the bound JOLTIPMCommand
extern bool JOLTAlreadyInstalled;   // loadable before any installer ran

extern const char* const kJoltLibraryName;   // "libjoltipm32.so", loaded by its bare name
extern const char* const kJoltInstallScript; // "tarnmosaicinstall.sh" in the current folder

// 0 ready; 1 the library cannot be installed, loaded or bound; 3 the library is missing and
// the installer script is absent.
int InstallIPMI();
// Unloads the library; runs the installer's uninstall step unless the library had been
// there before. 0, or the exit status of the uninstall run.
int UnInstallIPMI();
// dlclose's result, or -1 when no library is loaded.
int FreeIPMILibrary();
// IPMI Cold Reset to the management controller: 0 sent, 1 driver error.
int rstOstler();

#endif
