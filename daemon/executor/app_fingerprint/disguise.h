// Whether a fingerprint match is a disguised copy (the blocked application renamed or moved, so that
// blocking by name or path would miss it) or the application's own installation, and what the copied
// application is called, for the report to the user and the partners.
//
// Paths of the other systems' forms are understood too (a "C:\..." or "\\..." path, Squirrel
// installers' "app-1.2.3" version folders, ".app" bundles), since the same judgement serves every
// system the fingerprints come from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/executor/app_fingerprint/fingerprint.h"

namespace vantrel_daemon_executor::app_fingerprint::disguise {

// The pieces of a path, lower-cased: split at "/" (and "\" for a path of the other form, after a
// leading "\\?\UNC\" or "\\?\"), empty pieces and "." dropped, ".." kept.
std::vector<std::string> components(std::string_view path);

// "app-" in any case followed by a digit: a Squirrel installer's version folder.
bool is_squirrel_version_dir(std::string_view name);

// The blocked application's name, from the path of the file its fingerprint was read from: the
// first "X.app" piece, else the file's name (for a package: the folder that holds "resources",
// skipping a version folder), without ".app" and then ".exe". None when nothing usable remains.
std::optional<std::string> real_app_name(FingerprintKind kind, std::string_view source);

// Whether the running executable belongs to the installation the blocked fingerprint was read from
// (the same path, the same ".app" bundle at the same depth, or, for the identity kinds, the same
// install folder): then the kill is enforcement, not a caught copy.
bool is_own_install(FingerprintKind kind, std::string_view running, std::string_view source);

}  // namespace vantrel_daemon_executor::app_fingerprint::disguise
