// Opening a library on first use: the first name that loads wins, and a missing library or call is
// an error that names it.
#include "platform/loader/shared_library.h"

#include <gtest/gtest.h>

#include <string>

namespace vantrel_platform::loader {
namespace {

TEST(SharedLibrary, TheFirstNameThatLoadsIsOpenedAndItsCallsWork) {
  auto lib = open_library({"libvantrel-no-such-library.so.1", "libm.so.6"});
  ASSERT_TRUE(lib) << lib.error().message;
  EXPECT_EQ(lib->soname, "libm.so.6");
  auto square_root = find_call_as<double (*)(double)>(*lib, "sqrt");
  ASSERT_TRUE(square_root) << square_root.error().message;
  EXPECT_EQ((*square_root)(6.25), 2.5);
}

TEST(SharedLibrary, AMissingLibraryOrCallIsAnErrorNamingIt) {
  auto none = open_library({"libvantrel-no-such-library.so.1", "libvantrel-nor-this.so.2"});
  ASSERT_FALSE(none);
  EXPECT_NE(none.error().message.find("libvantrel-no-such-library.so.1"), std::string::npos)
      << none.error().message;
  EXPECT_NE(none.error().message.find("libvantrel-nor-this.so.2"), std::string::npos) << none.error().message;

  auto lib = open_library({"libm.so.6"});
  ASSERT_TRUE(lib) << lib.error().message;
  auto call = find_call(*lib, "vantrel_no_such_call");
  ASSERT_FALSE(call);
  EXPECT_NE(call.error().message.find("vantrel_no_such_call"), std::string::npos) << call.error().message;
  EXPECT_NE(call.error().message.find("libm.so.6"), std::string::npos) << call.error().message;
}

}  // namespace
}  // namespace vantrel_platform::loader
