// The Linux Fusion-MPT control driver, through which the SAS controller family resets an
// adapter (/dev/mptctl).
#ifndef TARN_MPTCONTROLDRIVER_H
#define TARN_MPTCONTROLDRIVER_H

// Loads the driver: "modprobe mptctl", found in /sbin or /usr/sbin, run without a shell. The
// outcome is not checked (the driver may be built in or missing): its users open the control
// file and see.
void loadMptControlDriver();

#endif
