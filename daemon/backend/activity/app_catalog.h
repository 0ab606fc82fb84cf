// The daemon's one catalog of services (their names, applications and web domains), loaded once per
// process: the built-in document, extended by a "catalog.json" in the directory named by
// VANTREL_BUNDLED_APP_CATALOG_DIR when that is set.
//
// An override adds to the built-in catalog and never takes from it: a service the built-in document
// lists keeps its domains and application ids (the override's are added), so a catalog file cannot
// unblock a service a locked profile blocks. An override that cannot be read or parsed leaves the
// built-in catalog in place.
#pragma once

#include <string_view>

#include "core/catalog.h"

namespace vantrel_daemon_backend::app_catalog {

inline constexpr std::string_view kOverrideDirVariable = "VANTREL_BUNDLED_APP_CATALOG_DIR";

// Loads the catalog as described above; never fails.
vantrel_core::catalog::Catalog load_bundled_catalog();
// The process-wide catalog, loaded on first use (concurrent first calls load once).
const vantrel_core::catalog::Catalog& global_catalog();

// The built-in document with `override_text`'s services merged over it (see above).
vantrel_runtime::Result<vantrel_core::catalog::Catalog> merged_over_builtin(std::string_view override_text);

}  // namespace vantrel_daemon_backend::app_catalog
