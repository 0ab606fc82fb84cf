// The endpoint resolution of an installed build (VANTREL_DEVELOPMENT_BUILD off), compiled here as
// the installer's build compiles it: the user's environment and vantrel_sync.json name no endpoint
// and no trusted roots.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sync/cloud_endpoint.h"
#include "sync/paths.h"

namespace {

namespace client = vantrel_sync::client;

TEST(InstalledBuild, ReadsNeitherTheEnvironmentNorTheConfigFile) {
  ASSERT_FALSE(client::is_development_build());
  const auto dir =
      std::filesystem::temp_directory_path() / ("vantrel-installed-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "vantrel_sync.json") << R"({"schema_version":1,"sync_uri":"http://127.0.0.1:9"})";
  vantrel_sync::paths::init_paths(nullptr, [dir]() -> vantrel_runtime::Result<std::filesystem::path> {
    return dir / "vantrel_sync.json";
  });
  ::setenv("VANTREL_SYNC_URI", "http://127.0.0.1:7", 1);
  ::setenv("SSL_CERT_FILE", "/tmp/somebody-elses-ca.pem", 1);
  EXPECT_EQ(client::vantrel_sync_uri(), client::default_sync_uri());
  auto sources = client::process_endpoint_sources();
  EXPECT_EQ(client::tls_roots_file(sources.development, sources.getenv), client::kSystemRootsFile);
  ::unsetenv("VANTREL_SYNC_URI");
  ::unsetenv("SSL_CERT_FILE");
  std::filesystem::remove_all(dir);
}

}  // namespace
