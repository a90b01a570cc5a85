// Certificate verification stays on: a server on 127.0.0.1 with a
// self-signed certificate must be refused, not talked to.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "config/records.h"
#include "failure/provider_error.h"
#include "provider/openai.h"

namespace palimbra::provider {
namespace {

// Binds loopback with port 0, so the kernel picks an unused port, and reads the choice back with
// getsockname. Closing the socket frees the port for the server; -1 means the bind failed.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

bool accepting(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

TEST(TLS, SelfSignedCertificateIsRefused) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
  char tmpl[] = "/tmp/palimbra-tls-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string gen =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-addext subjectAltName=IP:127.0.0.1 -keyout " +
      dir + "/key.pem -out " + dir + "/cert.pem >/dev/null 2>&1";
  ASSERT_EQ(std::system(gen.c_str()), 0);
  int port = freePort();
  ASSERT_GT(port, 0);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::string accept = "127.0.0.1:" + std::to_string(port);
    std::string cert = dir + "/cert.pem", key = dir + "/key.pem";
    freopen("/dev/null", "w", stdout);
    freopen("/dev/null", "w", stderr);
    execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert", cert.c_str(), "-key", key.c_str(),
           "-www", "-quiet", static_cast<char*>(nullptr));
    // Reached only when execlp fails; _exit ends the child without running the exit handlers it
    // inherited from the test process.
    _exit(127);
  }
  // Probes every 10 ms, up to 300 times, because the server needs time to start listening.
  for (int i = 0; i < 300 && !accepting(port); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  config::ModelConfig m;
  m.Provider = "acme";
  m.BaseURL = "https://127.0.0.1:" + std::to_string(port) + "/v1";
  m.MaxRetries = 0;
  auto client = NewOpenAIProvider(m);
  auto r = client->Complete(failure::Context::WithTimeout(std::chrono::seconds(10)), "s", "u");

  // Stops and reaps the server and removes the directory before the assertions, since a failing
  // ASSERT returns at once and would skip this.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::system(("rm -rf '" + dir + "'").c_str());

  ASSERT_FALSE(r);
  const failure::ProviderError* pe = failure::asProviderError(r.error());
  ASSERT_NE(pe, nullptr) << r.error().message();
  EXPECT_EQ(pe->Kind, failure::ProviderErrorKind::Transport);
  // Kind alone does not say what went wrong in transport; the text ties the failure to the
  // certificate.
  EXPECT_NE(pe->Detail.find("certificate"), std::string::npos) << pe->Detail;
}

}  // namespace
}  // namespace palimbra::provider
