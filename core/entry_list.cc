#include "core/entry_list.h"

#include <limits>
#include <stdexcept>

namespace vantrel_core::domain {

EntryList::EntryList(std::initializer_list<std::string_view> entries) {
  fill(entries);
}

EntryList::EntryList(const std::vector<std::string>& entries) {
  fill(entries);
}

void EntryList::push_back(std::string_view entry) {
  if (entry.size() > std::numeric_limits<std::uint32_t>::max() - bytes_.size())
    throw std::length_error("a list of entries past 4 GiB");
  bytes_.append(entry);
  ends_.push_back(static_cast<std::uint32_t>(bytes_.size()));
}

void EntryList::pop_back() {
  ends_.pop_back();
  bytes_.resize(ends_.empty() ? 0 : ends_.back());
}

std::vector<std::string> EntryList::to_vector() const {
  std::vector<std::string> out;
  out.reserve(size());
  for (std::string_view e : *this) out.emplace_back(e);
  return out;
}

bool operator==(const EntryList& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (a[i] != b[i]) return false;
  return true;
}

std::ostream& operator<<(std::ostream& out, const EntryList& list) {
  out << '{';
  for (std::size_t i = 0; i < list.size(); ++i) out << (i == 0 ? " \"" : ", \"") << list[i] << '"';
  return out << (list.empty() ? "}" : " }");
}

}  // namespace vantrel_core::domain
