// The floor of one UDP hop for the side-by-side DNS benchmark: a server that does nothing but take
// each datagram and send it straight back (with the response bit set), built the way the proxy's
// UDP workers are (one thread and one SO_REUSEPORT socket per worker, reads and writes in batches,
// an edge-triggered wait when the socket is empty). A forwarded query costs the proxy two such hops
// (the client's query in and out to the upstream, the upstream's answer in and out to the client),
// so twice this program's CPU time per answered query is the floor the proxy's forwarding is held to.
//
//   bench_dns_floor_echo PORT [WORKERS]     (listens on 127.0.0.1:PORT; runs until killed)
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

constexpr int kBatch = 32;
constexpr size_t kBuffer = 4096;

void serve(int fd) {
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.fd = fd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
  std::vector<std::array<unsigned char, kBuffer>> bufs(kBatch);
  std::array<mmsghdr, kBatch> msgs{};
  std::array<iovec, kBatch> iov{};
  std::array<sockaddr_storage, kBatch> from{};
  while (true) {
    epoll_event got;
    if (::epoll_wait(ep, &got, 1, -1) < 0) continue;
    while (true) {
      for (int i = 0; i < kBatch; ++i) {
        iov[i] = {bufs[i].data(), kBuffer};
        msgs[i] = {};
        msgs[i].msg_hdr.msg_iov = &iov[i];
        msgs[i].msg_hdr.msg_iovlen = 1;
        msgs[i].msg_hdr.msg_name = &from[i];
        msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      }
      int n = ::recvmmsg(fd, msgs.data(), kBatch, MSG_DONTWAIT, nullptr);
      if (n <= 0) break;
      for (int i = 0; i < n; ++i) {
        if (msgs[i].msg_len >= 3) bufs[i][2] |= 0x80;
        iov[i].iov_len = msgs[i].msg_len;
      }
      ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), MSG_DONTWAIT);
      if (n < kBatch) break;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PORT [WORKERS]\n", argv[0]);
    return 2;
  }
  const int port = std::atoi(argv[1]);
  const int workers = argc > 2 ? std::atoi(argv[2]) : 4;
  std::vector<std::thread> threads;
  for (int w = 0; w < workers; ++w) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    int bytes = 4 << 20;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      std::perror("bind");
      return 1;
    }
    threads.emplace_back(serve, fd);
  }
  for (auto& t : threads) t.join();
}
