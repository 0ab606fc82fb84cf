// Typed access to the kind of a profile's lock, so the lock rules read as "the lock is a code lock" instead
// of variant plumbing. Every accessor answers null for an absent lock or a lock of another kind.
#pragma once

#include <cstdint>
#include <optional>

#include "core/domain.h"

namespace vantrel_core::lock_kinds {

using domain::CodeLock;
using domain::HoldLock;
using domain::LockType;
using domain::PasswordLock;
using domain::RandomTextLock;
using domain::TimeRangeLock;
using domain::TimerLock;

template <class Kind>
const Kind* as(const std::optional<LockType>& lock) {
  return lock ? std::get_if<Kind>(&*lock) : nullptr;
}
template <class Kind>
Kind* as(std::optional<LockType>& lock) {
  return lock ? std::get_if<Kind>(&*lock) : nullptr;
}
template <class Kind>
const Kind* as(const LockType& lock) {
  return std::get_if<Kind>(&lock);
}
template <class Kind>
Kind* as(LockType& lock) {
  return std::get_if<Kind>(&lock);
}

inline const CodeLock* code(const std::optional<LockType>& lock) {
  return as<CodeLock>(lock);
}
inline CodeLock* code(std::optional<LockType>& lock) {
  return as<CodeLock>(lock);
}
inline const HoldLock* hold(const std::optional<LockType>& lock) {
  return as<HoldLock>(lock);
}
inline HoldLock* hold(std::optional<LockType>& lock) {
  return as<HoldLock>(lock);
}

inline bool is_none(const LockType& lock) {
  return std::holds_alternative<domain::NoneLock>(lock);
}
inline bool is_unrecognised(const LockType& lock) {
  return std::holds_alternative<domain::UnrecognisedLock>(lock);
}
inline bool is_unrecognised(const std::optional<LockType>& lock) {
  return lock && is_unrecognised(*lock);
}

// Optional Unix times in profiles and locks treat 0 as absent.
inline std::optional<std::uint64_t> nonzero(const std::optional<std::uint64_t>& t) {
  if (t && *t != 0) return t;
  return std::nullopt;
}

}  // namespace vantrel_core::lock_kinds
