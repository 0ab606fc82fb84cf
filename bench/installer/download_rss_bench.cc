// Peak resident memory while the self-update downloads 200 MB over TLS (goal: under 16 MB). The
// release server runs in a child process, so only the downloading process is measured; the
// download is streamed to a file with its SHA-256 and pre-hashed signature taken on the way, as the
// update does. Counters: peak RSS before and after, in MB.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/https_fetch/https_fetch.h"
#include "platform/tool.h"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSize = 200u << 20;
constexpr std::size_t kChunk = 64u << 10;

double peak_rss_mb() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

bool openssl(const std::vector<std::string>& args) {
  auto r = vantrel_platform::run_tool("/usr/bin/openssl", args, std::nullopt, std::chrono::seconds(30));
  return r && r->success;
}

void BM_Download200MB(benchmark::State& state) {
  char tmpl[] = "/tmp/vantrel-download-bench-XXXXXX";
  const fs::path d = ::mkdtemp(tmpl);
  std::ofstream(d / "san.ext") << "subjectAltName=IP:127.0.0.1\n";
  if (!openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", (d / "ca.key").string(), "-out", (d / "ca.pem").string(), "-days", "2", "-subj",
                "/CN=bench CA"}) ||
      !openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                (d / "srv.key").string(), "-out", (d / "srv.csr").string(), "-subj", "/CN=127.0.0.1"}) ||
      !openssl({"x509", "-req", "-in", (d / "srv.csr").string(), "-CA", (d / "ca.pem").string(), "-CAkey",
                (d / "ca.key").string(), "-CAcreateserial", "-out", (d / "srv.pem").string(), "-days", "2",
                "-extfile", (d / "san.ext").string()})) {
    state.SkipWithError("openssl could not make the certificates");
    return;
  }
  int ports[2];
  if (::pipe(ports) != 0) return;
  const pid_t child = ::fork();
  if (child == 0) {
    httplib::SSLServer server((d / "srv.pem").c_str(), (d / "srv.key").c_str());
    server.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(kSize, "application/octet-stream",
                               [](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                 static const std::string chunk(kChunk, 'v');
                                 (void)offset;
                                 return sink.write(chunk.data(), std::min(length, chunk.size()));
                               });
    });
    const int port = server.bind_to_any_port("127.0.0.1");
    (void)!::write(ports[1], &port, sizeof port);
    server.listen_after_bind();
    ::_exit(0);
  }
  int port = 0;
  (void)!::read(ports[0], &port, sizeof port);
  if (sodium_init() < 0) return;
  const double before = peak_rss_mb();
  for (auto _ : state) {
    const fs::path out = d / "download";
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    crypto_sign_ed25519ph_state ph;
    crypto_sign_ed25519ph_init(&ph);
    vantrel_platform::https_fetch::Request r{"https://127.0.0.1:" + std::to_string(port) + "/big",
                                             "vantrel/bench"};
    r.ca_file = (d / "ca.pem").string();
    r.total_timeout = std::chrono::seconds(600);
    auto got = vantrel_platform::https_fetch::download(r, fd, [&](std::span<const std::uint8_t> c) {
      crypto_sign_ed25519ph_update(&ph, c.data(), c.size());
    });
    ::close(fd);
    fs::remove(out);
    if (!got || got->bytes != kSize) {
      state.SkipWithError(got ? "short download" : got.error().message.c_str());
      break;
    }
  }
  state.counters["peak_rss_mb_before"] = before;
  state.counters["peak_rss_mb_after"] = peak_rss_mb();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kSize));
  ::kill(child, SIGTERM);
  ::waitpid(child, nullptr, 0);
  fs::remove_all(d);
}
BENCHMARK(BM_Download200MB)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
