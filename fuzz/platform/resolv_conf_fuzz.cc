// The resolver's readers of outside text: resolv.conf (its servers, and the settings kept when the
// file is taken over) and resolvectl's answer. Whatever the file holds, the takeover's file names
// the loopback proxy as its one server: no kept line may bring another one in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "platform/resolver/resolv_conf_file.h"
#include "platform/resolver/resolver_control.h"
#include "platform/resolver/system_resolver.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace resolver = vantrel_platform::resolver;
  const std::string text(reinterpret_cast<const char*>(data), size);

  for (const auto& server : resolver::resolv_conf_servers(text)) {
    if (server.empty() || server.find_first_of(" \t\n") != std::string::npos) std::abort();
  }
  const std::string kept = resolver::kept_settings(text);
  if (resolver::kept_settings(kept) != kept) std::abort();
  const auto servers = resolver::resolv_conf_servers("nameserver 127.0.0.1\n" + kept);
  if (servers.size() != 1 || servers.front() != "127.0.0.1") std::abort();

  (void)resolver::parse_resolvectl_dns(text);
  return 0;
}
