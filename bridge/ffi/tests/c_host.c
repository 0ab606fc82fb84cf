/* A host written in plain C: the boundary's header is all it needs. */
#include <string.h>

#include "bridge/ffi/bridge_ffi.h"

static void on_frame(void* context, const char* json, size_t len) {
  (void)json;
  *(size_t*)context += len;
}

static void on_state(void* context, bool connected) {
  (void)context;
  (void)connected;
}

int c_host_contract_matches(void) {
  return strcmp(vantrel_bridge_ffi_contract(), VANTREL_BRIDGE_FFI_CONTRACT) == 0;
}

/* Starts a handle toward `endpoint` with the configured token, shuts it down and lets it go. */
int c_host_start_and_stop(const char* endpoint) {
  static size_t received = 0;
  VantrelBridgeListener listener = {&received, on_frame, on_state, NULL};
  VantrelBridgeHandle* handle = vantrel_bridge_handle_new(endpoint, strlen(endpoint), NULL, 0, listener);
  if (handle == NULL) return 0;
  int connected_at_once = vantrel_bridge_handle_is_connected(handle);
  vantrel_bridge_handle_shutdown(handle);
  vantrel_bridge_handle_release(handle);
  return connected_at_once ? 0 : 1;
}
