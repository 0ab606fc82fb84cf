// The fingerprints of a Mach-O executable, thin or universal: one "macho-uuid" per distinct
// LC_UUID of its slices and, when every slice is signed alike by a team, one "code-signing-
// identity". Launchers of shared runtimes (one file for every application built on the runtime)
// are recognised by the libraries they load and give no UUID. Only headers, load commands and the
// code signature are read, each bounded before it is allocated.
#pragma once

#include "daemon/executor/app_fingerprint/fingerprint.h"

namespace vantrel_daemon_executor::app_fingerprint {

inline constexpr std::uint32_t kMaxFatArchs = 16;
inline constexpr std::uint32_t kMaxLoadCommands = 4096;
inline constexpr std::uint32_t kMaxLoadCommandBytes = 0x100000;
inline constexpr std::uint32_t kMaxSignatureBlobs = 64;

inline constexpr std::string_view kNotMachO = "not a Mach-O file";
inline constexpr std::string_view kNotMachOExecutable = "not a Mach-O executable";
inline constexpr std::string_view kElectronLauncher =
    "electron runtime: the app is its app.asar, not this launcher";

// The reader of Mach-O files. It never answers Unavailable.
struct MachOReader {
  static FileFacts read(const ReadAt& file, std::uint64_t len);
};

// Whether `magic` (the first four bytes of a file) opens a thin or universal Mach-O image.
bool is_macho_magic(std::span<const std::uint8_t, 4> magic);

// The shared runtime a library name belongs to (its reason text), or none.
std::optional<std::string_view> shared_runtime_named(std::string_view library);

}  // namespace vantrel_daemon_executor::app_fingerprint
