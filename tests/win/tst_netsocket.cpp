// The socket layer and the HTTP client on Winsock, against a loopback server in this program.
#include <winsock2.h>

#include <doctest/doctest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "loopserver.h"
#include "net/httpclient.h"
#include "net/netsocket.h"
#include "net/tlsstream.h"

using namespace std::chrono_literals;
using pelmora::HttpClient;
using pelmora::HttpError;
using pelmora::net::Clock;
using pelmora::net::Connected;
using pelmora::net::Io;
using pelmora::net::Ready;
using pelmora::net::Socket;
using pelmora::testing::LoopServer;

namespace {

std::string pattern(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
  return bytes;
}

}  // namespace

TEST_CASE("a port nobody listens on is refused, not waited out") {
  LoopServer server([](const std::string&) { return std::string(); });
  const auto port = server.port();
  server.stop();  // the port is free again, and nothing listens on it

  Socket socket;
  int pumps = 0;
  const auto started = Clock::now();
  CHECK(socket.connect("127.0.0.1", port, Clock::now() + 30s, [&] { ++pumps; }) ==
        Connected::Refused);
  CHECK_FALSE(socket.isOpen());
  // Refused is seen as it happens (select's except set), long before the deadline.
  CHECK(Clock::now() - started < 10s);
  // ... and the connect's own error is kept, with the system's words for it.
  CHECK(std::string(socket.lastError().call) == "connect");
  CHECK(socket.lastError().code == WSAECONNREFUSED);
  CHECK_FALSE(socket.lastError().text.empty());

  HttpClient client("127.0.0.1:" + std::to_string(port));
  std::string body;
  CHECK(client.get("/pelmora/versioninfo.asp", body, 100) == HttpError::Connect);
  CHECK(client.lastDetail().os.code == WSAECONNREFUSED);
}

TEST_CASE("a name's slow lookup leaves the window pumped; an address literal asks no one") {
  LoopServer server([](const std::string&) { return std::string(); });
  // The lookup's thread may outlive this case: what it uses it owns.
  const auto questions = std::make_shared<std::atomic<int>>(0);
  pelmora::net::setNameServerForTests(
      [questions](const std::string&) -> std::optional<std::string> {
        ++*questions;
        std::this_thread::sleep_for(2s);
        return "127.0.0.1";
      });
  struct Restore {
    ~Restore() { pelmora::net::setNameServerForTests({}); }
  } restore;

  Socket socket;
  int pumps = 0;
  CHECK(socket.connect("update.pelmora.test", server.port(), Clock::now() + 30s,
                       [&] { ++pumps; }) == Connected::Yes);
  CHECK(pumps >= 8);  // every kConnectStep while the name server thinks
  CHECK(questions->load() == 1);

  pumps = 0;
  CHECK(socket.connect("127.0.0.1", server.port(), Clock::now() + 30s, [&] { ++pumps; }) ==
        Connected::Yes);
  CHECK(questions->load() == 1);

  // Past the deadline the lookup is left to itself: out of time, not failed.
  const auto started = Clock::now();
  CHECK(socket.connect("update.pelmora.test", server.port(), started + 300ms, [&] { ++pumps; }) ==
        Connected::Timeout);
  CHECK(Clock::now() - started < 1500ms);
  CHECK_FALSE(socket.lastError());
}

TEST_CASE("receive and send report data, nothing yet and the peer's close") {
  LoopServer server([](const std::string&) { return std::string(); });  // reads, then closes
  Socket socket;
  REQUIRE(socket.connect("127.0.0.1", server.port(), Clock::now() + 30s, {}) == Connected::Yes);
  CHECK(socket.alive());

  // As the client uses them: a send or receive never waits, and readiness is waited for apart.
  char block[64];
  CHECK(socket.receive(block).status == Io::Again);
  CHECK(socket.waitReadable(200ms) == Ready::Timeout);
  const std::string request = "GET / HTTP/1.1\r\n\r\n";
  REQUIRE(socket.waitWritable(1000ms) == Ready::Yes);
  const auto sent = socket.send(request);
  CHECK(sent.status == Io::Data);
  CHECK(sent.bytes == request.size());
  REQUIRE(socket.waitReadable(10000ms) == Ready::Yes);
  CHECK(socket.receive(block).status == Io::Eof);
  CHECK_FALSE(socket.alive());
}

TEST_CASE("one kept connection carries several requests, each sent byte for byte") {
  const std::string big = pattern(3 << 20);
  LoopServer server([&](const std::string& head) {
    if (head.rfind("GET /big ", 0) == 0) return LoopServer::reply(head, "200 OK", big);
    if (head.rfind("GET /last ", 0) == 0)
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nlast");
    return LoopServer::reply(head, "200 OK", "1.0.0.4");
  });
  HttpClient client(server.host());
  std::string body;
  REQUIRE(client.get("/pelmora/versioninfo.asp", body, 100) == HttpError::None);
  CHECK(body == "1.0.0.4");
  REQUIRE(client.get("/big", body, big.size()) == HttpError::None);
  CHECK(body == big);
  std::int64_t length = 0;
  REQUIRE(client.head("/pelmora/pelmora.exe", length) == HttpError::None);
  CHECK(length == 7);
  CHECK(server.connections() == 1);

  // The server closes after this reply: the next request notices and connects anew.
  REQUIRE(client.get("/last", body, 100) == HttpError::None);
  REQUIRE(client.get("/pelmora/versioninfo.asp", body, 100) == HttpError::None);
  CHECK(server.connections() == 2);

  const auto requests = server.requests();
  REQUIRE(requests.size() == 5);
  CHECK(requests[0] ==
        "GET /pelmora/versioninfo.asp HTTP/1.1\r\n"
        "Content-Type: text/html\r\n"
        "Host: " +
            server.host() +
            "\r\n"
            "Accept: text/html, */*\r\n"
            "User-Agent: Mozilla/3.0 (compatible; Indy Library)\r\n"
            "\r\n");
  CHECK(requests[2].rfind("HEAD /pelmora/pelmora.exe HTTP/1.1\r\n", 0) == 0);
}

TEST_CASE("without a pinned anchor, HTTPS trusts the system's ROOT store") {
  // Wine fills its ROOT store from the build machine's CA certificates.
  const pelmora::net::TlsTrust systemStore("");
  CHECK(systemStore.ok());
  const pelmora::net::TlsTrust broken("no certificate here");
  CHECK_FALSE(broken.ok());
}

TEST_CASE("a connect that gets no answer ends at its deadline, pumping meanwhile") {
  // A listener whose queue is full and never accepted: Wine's Linux host drops further
  // connection requests unanswered (Windows itself would refuse them).
  WSADATA data{};
  REQUIRE(::WSAStartup(MAKEWORD(2, 2), &data) == 0);
  const SOCKET listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  REQUIRE(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
  REQUIRE(::listen(listener, 0) == 0);
  REQUIRE(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0);
  const auto port = ntohs(address.sin_port);
  std::vector<Socket> queued(4);
  for (auto& s : queued) (void)s.connect("127.0.0.1", port, Clock::now() + 300ms, {});

  Socket socket;
  int pumps = 0;
  const auto started = Clock::now();
  const Connected result = socket.connect("127.0.0.1", port, started + 800ms, [&] { ++pumps; });
  const auto took = Clock::now() - started;
  ::closesocket(listener);
  ::WSACleanup();
  CHECK(result == Connected::Timeout);
  CHECK(took >= 800ms);
  CHECK(pumps >= 4);  // every kConnectStep while it waits
}
