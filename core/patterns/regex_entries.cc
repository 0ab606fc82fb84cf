#include "core/patterns/regex_entries.h"

#include <re2/re2.h>

#include "core/patterns/entry_forms.h"
#include "shared/runtime/unicode.h"

namespace vantrel_core::regex_entries {
namespace {

// Scanner state carried across pieces of one candidate entry.
struct Depths {
  int group = 0;
  int klass = 0;
  bool escaped = false;
  // Position inside the current class: 0 right after "[", 1 right after "[^", else 2.
  int class_pos = 2;

  void feed(std::string_view piece) {
    for (char c : piece) {
      if (escaped) {
        escaped = false;
        if (klass > 0) class_pos = 2;
        continue;
      }
      if (c == '\\') {
        escaped = true;
        continue;
      }
      if (klass > 0) {
        if (c == ']' && class_pos < 2) {
          class_pos = 2;  // a literal ']' right after "[" or "[^"
        } else if (c == ']') {
          --klass;
          class_pos = 2;
        } else if (c == '[') {
          ++klass;
          class_pos = 0;
        } else if (c == '^' && class_pos == 0) {
          class_pos = 1;
        } else {
          class_pos = 2;
        }
        continue;
      }
      if (c == '[') {
        klass = 1;
        class_pos = 0;
      } else if (c == '(') {
        ++group;
      } else if (c == ')' && group > 0) {
        --group;
      }
    }
  }
  bool balanced() const { return group == 0 && klass == 0 && !escaped; }
};

}  // namespace

bool is_parsable_entry(std::string_view entry) {
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(re2::StringPiece(entry.data(), entry.size()), opts);
  // A pattern that parses but exceeds the default compile size still "parses".
  return re.ok() || re.error_code() == RE2::ErrorPatternTooLarge;
}

std::vector<std::string> split_pipe_compound(std::string_view text) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (true) {
    size_t bar = text.find('|', start);
    pieces.push_back(
        text.substr(start, bar == std::string_view::npos ? std::string_view::npos : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  std::vector<std::string> out;
  size_t i = 0;
  while (i < pieces.size()) {
    Depths d;
    size_t j = i;
    bool closed = false;
    for (; j < pieces.size(); ++j) {
      d.feed(pieces[j]);
      if (d.balanced()) {
        closed = true;
        break;
      }
      // The bar between pieces belongs to the candidate: an escaping backslash consumes it, else
      // it counts like any other character (it may sit inside a character class).
      if (d.escaped)
        d.escaped = false;
      else
        d.feed("|");
    }
    if (closed && j == i) {
      out.emplace_back(pieces[i]);
      i += 1;
      continue;
    }
    if (closed) {
      std::string joined(pieces[i]);
      for (size_t k = i + 1; k <= j; ++k) {
        joined.push_back('|');
        joined.append(pieces[k]);
      }
      if (is_parsable_entry(joined)) {
        out.push_back(std::move(joined));
        i = j + 1;
        continue;
      }
    }
    out.emplace_back(pieces[i]);
    i += 1;
  }
  return out;
}

std::vector<std::string> without_unparsable_regex_entries(const std::vector<std::string>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    std::string_view t = vantrel_runtime::trim_white_space(e);
    if (!entry_forms::pattern_has_regex_syntax(t) || is_parsable_entry(t)) out.push_back(e);
  }
  return out;
}

}  // namespace vantrel_core::regex_entries
