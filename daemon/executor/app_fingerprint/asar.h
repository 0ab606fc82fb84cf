// The fingerprint of an application package: the name its manifest declares, read from the
// package archive ("resources/app.asar" beside the executable of an application built on a shared
// web runtime) or from a bare JSON manifest. The runtime's launcher is one file for every such
// application; the package is what makes one of them that application, so a copy under another
// name or path is still recognised. Only the archive's header and its top-level manifest are read.
#pragma once

#include <variant>

#include "daemon/executor/app_fingerprint/fingerprint.h"

namespace vantrel_daemon_executor::app_fingerprint {

inline constexpr std::uint64_t kMaxArchiveHeaderJson = 0x1000000;  // 16 MiB
inline constexpr std::uint64_t kMaxManifestBytes = 0x100000;       // 1 MiB
inline constexpr std::size_t kMaxJsonDepth = 128;
inline constexpr std::size_t kMaxDeclaredName = 256;

inline constexpr std::string_view kNotAppPackage = "not an app package";

// The reader of application packages: exactly one "electron-package" fingerprint, or NotApplicable
// with the reason of the first check that failed.
struct AppPackageReader {
  static FileFacts read(const ReadAt& file, std::uint64_t len);
};

// The identity a manifest's bytes declare, or the reason there is none.
std::variant<Fingerprint, std::string_view> manifest_identity(std::span<const std::uint8_t> manifest);

}  // namespace vantrel_daemon_executor::app_fingerprint
