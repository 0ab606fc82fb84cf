// The daemon's requests about the browsers: the site icons the add-ons reported over the browser
// bridge, and asking a connected extension to open its settings page.
#include "daemon/browser_bridge/service.h"
#include "daemon/server/vantrel_daemon_server.h"
#include "shared/daemon_shared/site_icon_store.h"

namespace vantrel_daemon_server {

asio::awaitable<Reply<pb::GetSiteIconsResponse>> VantrelDaemonServer::get_site_icons(
    Request<pb::GetSiteIconsRequest> request) {
  pb::GetSiteIconsResponse out;
  auto store = vantrel_daemon_shared::site_icon_store::shared();
  std::shared_lock lock(store->mutex);
  for (const auto& host : request.message.hosts()) {
    if (const auto* png = store->store.get(host)) {
      auto* entry = out.add_icons();
      entry->set_host(host);
      entry->set_png(*png);
    }
  }
  co_return out;
}

asio::awaitable<Reply<pb::OpenExtensionSettingsResponse>> VantrelDaemonServer::open_extension_settings(
    Request<pb::OpenExtensionSettingsRequest> request) {
  pb::OpenExtensionSettingsResponse out;
  out.set_sent(vantrel_daemon_browser_bridge::service::request_extension_settings(request.message.family()) >
               0);
  co_return out;
}

}  // namespace vantrel_daemon_server
