// A list of text entries held in one buffer: the entries' bytes back to back and the end of each, so an
// entry costs its bytes and four more, where a vector of strings costs a string and a heap block each.
// The lists of a profile's rules and of a block list are of this kind: a user's lists run to tens of
// thousands of short names, and the catalog holds every one of them. Entries read as string views into
// the list, valid until the list next changes. Order and duplicates are kept as given.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <ostream>
#include <ranges>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel_core::domain {

class EntryList {
 public:
  using value_type = std::string_view;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = std::string_view;
  using const_reference = std::string_view;

  class const_iterator {
   public:
    using iterator_concept = std::random_access_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using reference = std::string_view;
    using pointer = void;

    const_iterator() = default;
    std::string_view operator*() const { return (*list_)[at_]; }
    std::string_view operator[](difference_type n) const {
      return (*list_)[at_ + static_cast<std::size_t>(n)];
    }
    const_iterator& operator++() {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator was = *this;
      ++at_;
      return was;
    }
    const_iterator& operator--() {
      --at_;
      return *this;
    }
    const_iterator operator--(int) {
      const_iterator was = *this;
      --at_;
      return was;
    }
    const_iterator& operator+=(difference_type n) {
      at_ = static_cast<std::size_t>(static_cast<difference_type>(at_) + n);
      return *this;
    }
    const_iterator& operator-=(difference_type n) { return *this += -n; }
    friend const_iterator operator+(const_iterator it, difference_type n) { return it += n; }
    friend const_iterator operator+(difference_type n, const_iterator it) { return it += n; }
    friend const_iterator operator-(const_iterator it, difference_type n) { return it -= n; }
    friend difference_type operator-(const const_iterator& a, const const_iterator& b) {
      return static_cast<difference_type>(a.at_) - static_cast<difference_type>(b.at_);
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.at_ == b.at_; }
    friend auto operator<=>(const const_iterator& a, const const_iterator& b) { return a.at_ <=> b.at_; }

   private:
    friend class EntryList;
    const_iterator(const EntryList* list, std::size_t at) : list_(list), at_(at) {}
    const EntryList* list_ = nullptr;
    std::size_t at_ = 0;
  };
  using iterator = const_iterator;

  EntryList() = default;
  EntryList(std::initializer_list<std::string_view> entries);
  // From the vector form the rest of the system may hold (the window's, the tests').
  EntryList(const std::vector<std::string>& entries);  // NOLINT: implicit on purpose
  // From any range of texts.
  template <std::ranges::input_range R>
  requires(
      std::convertible_to<std::ranges::range_reference_t<R>, std::string_view> &&
      !std::same_as<std::remove_cvref_t<R>, EntryList> &&
      !std::same_as<std::remove_cvref_t<R>, std::vector<std::string>>) explicit EntryList(const R& entries) {
    fill(entries);
  }

  std::size_t size() const { return ends_.size(); }
  bool empty() const { return ends_.empty(); }
  // The bytes of all entries together, back to back.
  std::size_t text_size() const { return bytes_.size(); }
  std::string_view text() const { return bytes_; }

  std::string_view operator[](std::size_t i) const {
    const std::size_t from = i == 0 ? 0 : ends_[i - 1];
    return std::string_view(bytes_.data() + from, ends_[i] - from);
  }
  std::string_view front() const { return (*this)[0]; }
  std::string_view back() const { return (*this)[ends_.size() - 1]; }
  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, ends_.size()); }

  // Room for `count` entries of `bytes` bytes in all.
  void reserve(std::size_t count, std::size_t bytes = 0) {
    ends_.reserve(count);
    bytes_.reserve(bytes);
  }
  // Gives back the room reserved past what the list holds.
  void shrink_to_fit() {
    ends_.shrink_to_fit();
    bytes_.shrink_to_fit();
  }
  // Throws std::length_error past 4 GiB of entries in one list.
  void push_back(std::string_view entry);
  void emplace_back(std::string_view entry) { push_back(entry); }
  void pop_back();
  void clear() {
    ends_.clear();
    bytes_.clear();
  }
  // Removes the entries for which `drop` is true, keeping the others in order; returns how many went.
  template <typename Pred>
  std::size_t erase_if(Pred drop) {
    std::size_t kept_bytes = 0, kept = 0, from = 0;
    for (std::size_t i = 0; i < ends_.size(); ++i) {
      const std::size_t end = ends_[i];
      const std::string_view entry(bytes_.data() + from, end - from);
      if (!drop(entry)) {
        if (kept_bytes != from)
          std::char_traits<char>::move(bytes_.data() + kept_bytes, entry.data(), entry.size());
        kept_bytes += entry.size();
        ends_[kept++] = static_cast<std::uint32_t>(kept_bytes);
      }
      from = end;
    }
    const std::size_t gone = ends_.size() - kept;
    ends_.resize(kept);
    bytes_.resize(kept_bytes);
    return gone;
  }

  std::vector<std::string> to_vector() const;

  friend bool operator==(const EntryList& a, const EntryList& b) {
    return a.ends_ == b.ends_ && a.bytes_ == b.bytes_;
  }
  friend bool operator==(const EntryList& a, const std::vector<std::string>& b);

 private:
  // Appends `entries`, making room for all of them first where the range can be walked twice.
  template <class R>
  void fill(const R& entries) {
    if constexpr (std::ranges::forward_range<R>) {
      std::size_t count = 0, bytes = 0;
      for (auto&& e : entries) {
        ++count;
        bytes += std::string_view(e).size();
      }
      reserve(size() + count, text_size() + bytes);
    }
    for (auto&& e : entries) push_back(std::string_view(e));
  }

  std::string bytes_;
  std::vector<std::uint32_t> ends_;
};

std::ostream& operator<<(std::ostream& out, const EntryList& list);

}  // namespace vantrel_core::domain
