// The header of a Windows program file (PE image): which subsystem it asks for.
// The console subsystem makes Windows give the program a console and shells
// wait for it; the graphical one opens no window of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "error.h"

namespace arcadel {

constexpr uint16_t peSubsystemGui = 2;
constexpr uint16_t peSubsystemConsole = 3;

// Reads the subsystem field of the optional header.
Err peSubsystem(std::string_view image, uint16_t& subsystem);
// Sets the subsystem field; nothing else of the image changes (an image with a
// checksum gets it computed again).
Err setPeSubsystem(std::string& image, uint16_t subsystem);
// The PE checksum of an image, computed as the Windows image loader's
// CheckSumMappedFile does (the checksum field itself counted as zero).
uint32_t peChecksum(std::string_view image);

// Turns the bytes of this program into those of its windowless twin
// "arcadel-silent.exe", which the nightly task runs. Linux stand-in: the same
// bytes (a Linux program has no subsystem).
Err windowlessProgram(std::string& image);

}  // namespace arcadel
