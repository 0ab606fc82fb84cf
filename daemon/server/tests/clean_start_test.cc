// The daemon's first step as a development build takes it: the loader's settings go (and force a
// fresh start), the settings its tests point it with stay, and a foreign namespace is refused
// unless the development switch says the test runs it there.
#include "daemon/server/clean_start.h"

#include <gtest/gtest.h>

namespace {

namespace cs = vantrel_daemon_server::clean_start;

TEST(CleanStart, TheLoadersSettingsGoAndAskForAFreshStart) {
  ASSERT_TRUE(cs::is_development_build());
  const auto v =
      cs::judge_environment({"HOME=/home/u", "LD_PRELOAD=/tmp/clock.so", "LD_FUTURE_THING=1",
                             "GLIBC_TUNABLES=x", "VANTREL_PRIVILEGED_GRPC_ADDR=https://127.0.0.1:1"},
                            true);
  EXPECT_EQ(v.kept,
            (std::vector<std::string>{"HOME=/home/u", "VANTREL_PRIVILEGED_GRPC_ADDR=https://127.0.0.1:1"}));
  EXPECT_EQ(v.dropped, (std::vector<std::string>{"LD_PRELOAD", "LD_FUTURE_THING", "GLIBC_TUNABLES"}));
  EXPECT_TRUE(v.start_again);
  // Nothing the loader read: nothing to start again for.
  EXPECT_FALSE(cs::judge_environment({"PATH=/usr/bin", "TZ=UTC"}, true).start_again);
}

TEST(CleanStart, OnlyTheSystemsOwnNamespacesEnforce) {
  const cs::Namespaces own{cs::kInitialUserNamespace, cs::kInitialPidNamespace};
  EXPECT_EQ(cs::namespace_refusal(own, true, false), std::nullopt);
  const auto user = cs::namespace_refusal({4026532400, cs::kInitialPidNamespace}, true, false);
  ASSERT_TRUE(user);
  EXPECT_NE(user->find("user namespace 4026532400, the system's is 4026531837"), std::string::npos) << *user;
  // A PID namespace of its own in the system's user namespace is a container root made: it enforces.
  EXPECT_EQ(cs::namespace_refusal({cs::kInitialUserNamespace, 4026532401}, true, false), std::nullopt);
  // Unreadable is refused too: the daemon cannot tell where it is.
  EXPECT_TRUE(cs::namespace_refusal({std::nullopt, cs::kInitialPidNamespace}, true, false));
  // A test that runs it in a namespace of its own says so.
  EXPECT_EQ(cs::namespace_refusal({4026532400, 4026532401}, true, true), std::nullopt);
}

TEST(CleanStart, OnlyTheSystemsLibrariesAndItsOwnFolderMayBeMapped) {
  const std::string own = "/opt/vantrel/bin/";
  EXPECT_EQ(cs::self_refusal(true, {}, own), std::nullopt);
  EXPECT_EQ(cs::self_refusal(true,
                             {"/usr/lib/x86_64-linux-gnu/libc.so.6", "/lib64/ld-linux-x86-64.so.2",
                              "/usr/lib/x86_64-linux-gnu/libasan.so.8", "/opt/vantrel/bin/libown.so"},
                             own),
            std::nullopt);
  struct Case {
    std::string object;
    std::string why;
  };
  for (const Case& c : std::vector<Case>{
           {"/home/u/shim.so", "a library of the user's"},
           {"/opt/vantrel/bin/sub/shim.so", "a folder below the daemon's own"},
           {"/usr/libx/shim.so", "a name that only begins like a system folder"},
           {"/tmp/shim.so (deleted)", "a deleted library"},
           {"", "an object without a name"},
       }) {
    const auto refusal = cs::self_refusal(true, {"/usr/lib/x86_64-linux-gnu/libc.so.6", c.object}, own);
    EXPECT_TRUE(refusal) << c.why;
  }
  // Started by another program (the loader): refused whatever is mapped.
  const auto loader = cs::self_refusal(false, {}, own);
  ASSERT_TRUE(loader);
  EXPECT_NE(loader->find("not started as itself"), std::string::npos) << *loader;
}

TEST(CleanStart, AProcessStartedAsItselfPasses) {
  // This test's own process, with whatever runtime its build links (a sanitizer's among them).
  const auto self = cs::read_self();
  ASSERT_TRUE(self);
  EXPECT_TRUE(self->same_program);
  EXPECT_EQ(cs::self_refusal(self->same_program, self->objects, self->own_dir), std::nullopt);
  for (const auto& object : self->objects) EXPECT_TRUE(object.starts_with('/')) << object;
}

}  // namespace
