// vantrel-idp-fake: the fake identity provider as a process, for a hand-run of the system. Prints
// {"issuer":"...","ca_file":"...","refresh_token":"...","access_token":"...","client_id":"...",
// "project_id":"..."} on
// its first line (a refresh token it accepts and an access token of its user, for a hand-off), then
// serves until stdin closes or it is signalled.
#include <csignal>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "tests/fakes/idp/fake_idp.h"

int main() {
  vantrel_test::fake_idp::FakeIdp idp;
  nlohmann::json first;
  first["issuer"] = idp.issuer();
  first["ca_file"] = idp.ca_file().string();
  first["client_id"] = idp.options().client_id;
  first["project_id"] = idp.options().project_id;
  first["refresh_token"] = idp.issue_refresh_token();
  first["access_token"] = idp.access_token(3600);
  std::cout << first.dump() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
