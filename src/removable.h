// The disk that holds the second destination, which may come and go: a USB
// disk that the clinic takes away and plugs in again, a network share.
#pragma once

#include <string>

#include "error.h"

namespace arcadel {

// The folder whose presence says that the disk of folder is there: on Windows
// the root of its drive ("E:\") or of its share ("\\server\share\"). Linux
// stand-in: the folder that holds it (a removable disk is a mount point).
std::string diskRootOf(const std::string& folder);

// Ejects the removable disk that holds folder once the copy is on it, so that
// it is not left attached. Windows: only a drive that Windows counts as
// removable (GetDriveTypeW), through DeviceIoControl on the volume:
// FSCTL_LOCK_VOLUME, FSCTL_DISMOUNT_VOLUME, IOCTL_STORAGE_MEDIA_REMOVAL
// (allowed) and IOCTL_STORAGE_EJECT_MEDIA; a share or a fixed disk is left
// as it is, with an error that says so. Linux stand-in: does nothing, and
// says so in done.
Err ejectDisk(const std::string& folder, std::string& done);

}  // namespace arcadel
