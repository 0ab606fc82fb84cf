// What the editor is told about the entries a user typed, by the rules enforcement reads them with.
#include "core/entry_check.h"

#include <gtest/gtest.h>

namespace {

namespace ec = vantrel_core::entry_check;
using ec::EntryKind;

TEST(EntryCheck, WhatEnforcementCannotReadIsSaidAndEveryReadableFormPasses) {
  struct Case {
    EntryKind kind;
    std::string entry;
    std::string problem;  // empty: readable
    std::string host;     // the whole host offered for DNS, when any
  } cases[] = {
      // Readable website entries, and which of them name a whole host.
      {EntryKind::Website, "news.example", "", "news.example"},
      {EntryKind::Website, "  https://News.Example./  ", "", "news.example"},
      {EntryKind::Website, "news.example/sports", "", ""},
      {EntryKind::Website, "video.example/watch?v=1", "", ""},
      {EntryKind::Website, "(ads|track)\\.example", "", ""},
      {EntryKind::Website, "localhost", "", ""},
      {EntryKind::Website, "bücher.example", "", ""},
      // Spaces, in the host or the path.
      {EntryKind::Website, "http://exa mple.com/ path",
       "has a space in it: an entry is one name, like news.example"},
      {EntryKind::DnsName, "not a name!!", "has a space in it: an entry is one name, like news.example"},
      // Characters no name has, ports, user parts, empty labels.
      {EntryKind::DnsName, "notaname!!", "has a character a name cannot have: \u201c!\u201d"},
      {EntryKind::Website, "example.com:8443",
       "names a port, which is not part of a name: write \u201cexample.com\u201d"},
      {EntryKind::Website, "me@example.com",
       "has a user name before the site: write \u201cexample.com\u201d"},
      {EntryKind::DnsName, "a..example", "has an empty part between dots"},
      {EntryKind::DnsName, ".example", "has an empty part between dots"},
      {EntryKind::Website, "https:///path", "names no site"},
      // Patterns must parse; the common "*." form gets its own advice.
      {EntryKind::Website, "*.video.example",
       "is read as a pattern, and a pattern cannot start with \u201c*\u201d: write "
       "\u201cvideo.example\u201d, which "
       "blocks its subdomains too"},
      {EntryKind::Website, "(unclosed",
       "is read as a pattern, and it is not a pattern Vantrel can read (missing ): (unclosed)"},
      {EntryKind::DnsName, "^ads[0-9]+\\.example$", ""},
      // A DNS name is only the name.
      {EntryKind::DnsName, "news.example", ""},
      {EntryKind::DnsName, "https://news.example", ""},
      {EntryKind::DnsName, "news.example/sports",
       "has a path, and a DNS name is only the name: write \u201cnews.example\u201d"},
  };
  for (const auto& c : cases) {
    auto v = ec::check(c.kind, c.entry);
    SCOPED_TRACE(c.entry);
    EXPECT_EQ(v.problem.value_or(""), c.problem);
    EXPECT_EQ(v.host.value_or(""), c.host);
  }
}

}  // namespace
