// The status text of the desktop application's cloud commands: what the page reads after the
// command's label when a call to the cloud failed.
//
//   status: 'Some requested entity was not found', self: "no such group", metadata: {"x-reason": "gone"}
//
// "status: '", the description of the code and "'"; then, when the message is not empty, ", self: "
// and the message in double quotes with escapes; then, when the status carries metadata,
// ", metadata: " and its entries in arrival order. The result is always valid UTF-8, whatever the
// server sent: ill-formed bytes become U+FFFD, and a binary ("-bin") value is listed by its length
// only ("<12 bytes>"), never by its bytes.
#pragma once

#include <string>

#include "sync/call.h"

namespace vantrel_sync::status_text {

std::string status_text(const call::Status& status);

}  // namespace vantrel_sync::status_text
