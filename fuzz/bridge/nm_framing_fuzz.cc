// The native-messaging framing as a browser could send it: length prefixes and bodies of any shape.
// Reading must end cleanly or with an error, never crash, and never hand out a body larger than the
// limit.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "nm_host/relay.h"

namespace relay = vantrel_nm_host::relay;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int fd = ::memfd_create("nm-frames", MFD_CLOEXEC);
  if (fd < 0) return 0;
  if (::write(fd, data, size) != static_cast<ssize_t>(size) || ::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return 0;
  }
  while (true) {
    auto r = relay::read_frame(fd);
    if (r.kind != relay::ReadResult::Frame) break;
    if (r.body.size() > relay::kMaxInboundFrameBytes) __builtin_trap();
    (void)relay::is_status_request(r.body);
    (void)relay::frame_kind_of(r.body);
  }
  ::close(fd);
  return 0;
}
