/* The C boundary of the browser bridge client, for hosts written against another runtime (the
 * Safari handler links it). One reference-counted object, the bridge handle, owns a runtime with one
 * worker thread and a running bridge session; one listener, a table of callbacks with the host's
 * context, receives the daemon's frames and the connection changes on that worker thread.
 *
 * Strings cross as UTF-8 bytes with their length and need no terminating NUL. An optional string is
 * absent when its pointer is NULL; a non-NULL pointer with length 0 is the empty string. No call
 * reports an error, none blocks on the network, and every one but `vantrel_bridge_handle_new` returns
 * at once. A failure inside the boundary ends the process.
 *
 * Both halves check that they were built from the same description: the host compares
 * `vantrel_bridge_ffi_contract()` with `VANTREL_BRIDGE_FFI_CONTRACT` before its first call and stops
 * the process when they differ. */
#ifndef VANTREL_BRIDGE_FFI_H
#define VANTREL_BRIDGE_FFI_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Changes whenever a function, a callback or an argument below changes. */
#define VANTREL_BRIDGE_FFI_CONTRACT                                                                          \
  "vantrel_bridge_ffi/1 new(endpoint?,token?,listener{on_frame,on_state,release}) retain release send_json " \
  "is_connected clear_snapshot replay_snapshot shutdown"

typedef struct VantrelBridgeHandle VantrelBridgeHandle;

/* The host's listener. `on_frame` gets the JSON text of one daemon frame, `on_state` each change of
 * the connection; both are called on the handle's worker thread, one call at a time, and must be safe
 * to call from any thread. `release` is called once, when the native side lets go of the listener
 * (after the session has ended); it may be NULL. The host keeps `context` alive until then. */
typedef struct VantrelBridgeListener {
  void* context;
  void (*on_frame)(void* context, const char* json, size_t json_len);
  void (*on_state)(void* context, bool connected);
  void (*release)(void* context);
} VantrelBridgeListener;

/* The contract text the native side was built with. */
const char* vantrel_bridge_ffi_contract(void);

/* A new handle holding one reference, with its session started (it connects by itself; this call
 * does not wait). The endpoint, when present and not empty, replaces the configured one ("http://" is
 * put in front unless it begins with "http"); a present token, even an empty one, replaces the token
 * file. NULL only when the runtime could not be created; the listener is then released. */
VantrelBridgeHandle* vantrel_bridge_handle_new(const char* endpoint, size_t endpoint_len, const char* token,
                                               size_t token_len, VantrelBridgeListener listener);

/* Reference counting, atomic. The last release shuts the runtime down (the session with it) and
 * then releases the listener. A release from inside a listener callback is allowed. */
void vantrel_bridge_handle_retain(VantrelBridgeHandle* handle);
void vantrel_bridge_handle_release(VantrelBridgeHandle* handle);

/* Hands one frame to the session. After shutdown the frame is dropped silently. */
void vantrel_bridge_handle_send_json(VantrelBridgeHandle* handle, const char* frame, size_t frame_len);
/* Whether the session is connected to the daemon now. */
bool vantrel_bridge_handle_is_connected(VantrelBridgeHandle* handle);
/* Forgets the frames of the last rules delivery. */
void vantrel_bridge_handle_clear_snapshot(VantrelBridgeHandle* handle);
/* Hands the frames of the last rules delivery to the listener again. */
void vantrel_bridge_handle_replay_snapshot(VantrelBridgeHandle* handle);
/* Ends the session; the handle stays valid until its last release. */
void vantrel_bridge_handle_shutdown(VantrelBridgeHandle* handle);

#ifdef __cplusplus
}
#endif

#endif /* VANTREL_BRIDGE_FFI_H */
