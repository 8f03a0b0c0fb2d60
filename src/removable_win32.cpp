/*
 * Finds the root of a folder's drive or share and ejects the drive when Windows calls it
 * removable. ejectDisk checks the root first, then sends lock, dismount, allow removal and eject
 * through one volume handle. The first failure skips the remaining steps, and done is filled only
 * on full success.
 */
#include "removable.h"

#include <windows.h>
#include <winioctl.h>

#include "paths.h"
#include "text.h"
#include "wide_win32.h"

namespace arcadel {

std::string diskRootOf(const std::string& folder) {
  size_t n = winpath::volumeNameLen(folder);
  if (n == 0) return "";
  return folder.substr(0, n) + "\\";
}

namespace {

// Open handles of other programs (an explorer window) let the lock go after a moment.
constexpr int lockTries = 10;
// Ten failed tries wait 10 * 500 ms, about 5 seconds, before the last error is returned.
constexpr DWORD lockWaitMs = 500;

Err control(HANDLE volume, DWORD code, const char* name, void* in = nullptr, DWORD inSize = 0) {
  DWORD bytes = 0;
  if (!DeviceIoControl(volume, code, in, inSize, nullptr, 0, &bytes, nullptr)) return windowsError(name);
  return {};
}

Err lockVolume(HANDLE volume) {
  Err e;
  for (int i = 0; i < lockTries; i++) {
    if (!(e = control(volume, FSCTL_LOCK_VOLUME, "FSCTL_LOCK_VOLUME"))) return {};
    Sleep(lockWaitMs);
  }
  return e;
}

}  // namespace

Err ejectDisk(const std::string& folder, std::string& done) {
  done.clear();
  std::string root = diskRootOf(folder);
  // Only a drive root such as "E:\" has three characters with a colon second; shares and empty
  // roots stop here.
  if (root.size() != 3 || root[1] != ':') return newError("una carpeta de red no se expulsa");
  UINT type = GetDriveTypeW(widen(root).c_str());
  if (type != DRIVE_REMOVABLE)
    return errorf("Windows no cuenta %s como disco extraíble (un disco duro USB suele ser fijo): no se expulsa", root);
  // "E:\" becomes "\\.\E:"; a trailing backslash would name the root folder instead of the volume.
  std::string device = "\\\\.\\" + root.substr(0, 2);
  HANDLE volume = CreateFileW(widen(device).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  if (volume == INVALID_HANDLE_VALUE) return windowsError("CreateFileW", device);
  PREVENT_MEDIA_REMOVAL allow{};
  allow.PreventMediaRemoval = FALSE;
  // The lock belongs to this handle, so it must stay open through the eject.
  Err e = lockVolume(volume);
  if (!e) e = control(volume, FSCTL_DISMOUNT_VOLUME, "FSCTL_DISMOUNT_VOLUME");
  if (!e) e = control(volume, IOCTL_STORAGE_MEDIA_REMOVAL, "IOCTL_STORAGE_MEDIA_REMOVAL", &allow, sizeof allow);
  if (!e) e = control(volume, IOCTL_STORAGE_EJECT_MEDIA, "IOCTL_STORAGE_EJECT_MEDIA");
  // Closing also releases the lock, after a failed step as well.
  CloseHandle(volume);
  if (e) return e;
  done = "disco " + root.substr(0, 2) + " expulsado: ya se puede desconectar";
  return {};
}

}  // namespace arcadel
