// Geofence definitions: a place (centre and radius) that a profile's condition names without revealing it.
// The definition travels sealed with the account's vault key, bound to the geofence id as context; older
// profiles carry it unsealed (plain or base64 JSON). Opening never fails loudly: a blob that cannot be read
// gives no definition, and callers treat the leaf as unreadable.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/domain.h"

namespace vantrel_core::geofence {

// A vault key as handed in by the caller (32 bytes when well-formed; the vault refuses any other length).
using VaultKey = std::span<const std::uint8_t>;

struct GeofenceDefinition {
  std::string n;  // the place's name
  double lat = 0;
  double lng = 0;
  double r = 0;  // radius in metres; a non-finite radius reads as 0
  bool operator==(const GeofenceDefinition&) const = default;
};

// Polarity of a leaf: where it occurs relative to `not` nodes.
enum Polarity : std::uint8_t { kPlain = 0, kNegated = 1, kBoth = 2 };

struct GeofenceLeaf {
  std::string geofence_id;
  std::string leader_device_id;
  std::string sealed_blob;
  std::uint8_t polarity = kPlain;
  bool operator==(const GeofenceLeaf&) const = default;
};

struct PositionFix {
  double lat = 0;
  double lng = 0;
  std::optional<double> accuracy_m;
};

enum Verdict : std::uint8_t { kOutside = 0, kInside = 1, kUndecided = 2, kNoVerdict = 3 };

struct GeofenceReading {
  std::optional<double> distance_m;
  std::optional<double> radius_m;
  std::optional<double> accuracy_m;
  std::string geofence_id;
  std::string leader_device_id;
  bool unsealed = false;
  std::uint8_t polarity = kPlain;
  std::uint8_t verdict = kNoVerdict;
};

// Reads the definition JSON {"n", "lat", "lng", "r"}; none unless lat and lng are present and finite.
std::optional<GeofenceDefinition> parse_definition_json(std::string_view bytes);

// The older unsealed form: definition JSON, or the same as lenient base64 (non-alphabet characters skipped,
// the first "=" ends the input).
std::optional<GeofenceDefinition> unseal_legacy(std::string_view blob);

// Opens a sealed blob with the vault key and the geofence id as context; without a key, or when the blob does
// not open, falls back to the legacy form.
std::optional<GeofenceDefinition> unseal_geofence(std::string_view blob, std::string_view geofence_id,
                                                  std::optional<VaultKey> key);

// Great-circle (haversine) distance in metres on a sphere of diameter 12742017.6 m.
double distance_meters(double lat1, double lng1, double lat2, double lng2);

// Appends the geofence leaves of `expr` (polarity flips under each `not`), merging leaves of one id into one
// entry whose polarity becomes kBoth when it is used both ways. Leaves with an empty id are skipped.
void collect_leaves(const domain::Expr& expr, std::uint8_t polarity, std::vector<GeofenceLeaf>& leaves);

// Every geofence leaf across the profiles' activation conditions, once per id, in first-seen order.
std::vector<GeofenceLeaf> collect_geofence_leaves(const std::vector<domain::Profile>& profiles);

// One reading per leaf, in order. Margins of the fix's accuracy lean toward the verdict that keeps blocking.
std::vector<GeofenceReading> resolve_geofence_leaves(const std::vector<GeofenceLeaf>& leaves,
                                                     const std::optional<PositionFix>& fix,
                                                     std::optional<VaultKey> key);

std::vector<GeofenceReading> geofence_readings(const std::vector<domain::Profile>& profiles,
                                               const std::optional<PositionFix>& fix,
                                               std::optional<VaultKey> key);

// The vault's unseal, kept behind one function: the plaintext, or none when the blob does not open under this
// key and context (or the vault is not linked into this build).
std::optional<std::string> vault_unseal(VaultKey key, std::string_view context, std::string_view blob);

}  // namespace vantrel_core::geofence
