/*
 * Exercises FakeHttpServer over real loopback sockets and checks both directions byte for byte:
 * what the server recorded of a request and what it wrote back. The fixture gives each test a
 * fresh server; a test first registers its handlers or replies, then opens one RawClient per
 * request, since the server closes the connection after an answer. That close is what tells
 * read_to_end the reply is complete, while read_until looks at a reply still in progress.
 */
#include "fake/fake_http_server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

namespace kivo::fake {
namespace {

using std::chrono::milliseconds;

// A bare client that writes exactly the bytes a test gives and reads what comes back.
class RawClient {
 public:
  explicit RawClient(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~RawClient() { close(); }
  bool connected() const { return connected_; }
  void send(std::string_view bytes) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that would kill the test binary. A failed ASSERT leaves only this function, so the calling
    // test runs on.
    ASSERT_EQ(::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  // Everything until the server closes (or the wait runs out).
  std::string read_to_end(milliseconds limit = milliseconds(5000)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd fd{fd_, POLLIN, 0};
      // Short slices let the loop recheck the deadline; a silent server overruns the limit by
      // about 50 ms at most.
      if (::poll(&fd, 1, 50) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      // Zero is an orderly close and a negative value an error such as a reset; either way the
      // bytes received so far are returned.
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  // What has arrived by the time it ends with `suffix` (or the wait runs out),
  // without waiting for the end.
  std::string read_until(std::string_view suffix, milliseconds limit = milliseconds(5000)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The suffix is tested after each recv, so it matches only if the server pauses right behind
    // it. Bytes read here are consumed, and a later read starts after them.
    while (!out.ends_with(suffix) && std::chrono::steady_clock::now() < deadline) {
      pollfd fd{fd_, POLLIN, 0};
      if (::poll(&fd, 1, 10) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    // Makes a second close harmless, so the destructor cannot close a descriptor number that has
    // since been reused.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class FakeHttpServerTest : public ::testing::Test {
 protected:
  // value() throws when the server could not start, so no test body runs without one.
  std::unique_ptr<FakeHttpServer> server = FakeHttpServer::start().value();
};

TEST_F(FakeHttpServerTest, RecordsRequestsExactlyWithEitherBodyFraming) {
  server->set_fallback([](Exchange& ex) { ex.reply(Reply::text(200, "ok")); });
  {
    RawClient client(server->port());
    client.send(
        "POST /v1/a?q=1 HTTP/1.1\r\nHost: x\r\nX-Case: One\r\nx-case:  two \r\n"
        "Content-Length: 5\r\n\r\nhel");
    // The body arrives in two writes, so the server has to keep reading until all 5 announced
    // bytes are there.
    client.send("lo");
    client.read_to_end();
  }
  {
    RawClient client(server->port());
    // Covers a chunk extension, a hexadecimal size (A is 10) and a trailer; the recorded body is
    // the 3 + 10 data bytes alone.
    client.send(
        "PUT /b HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"
        "3;ext=1\r\nabc\r\nA\r\n0123456789\r\n0\r\nTrailer: t\r\n\r\n");
    client.read_to_end();
  }
  ASSERT_TRUE(server->wait_for_requests(2, milliseconds(5000)));
  // The first client read its whole reply before the second connected, which fixes the order of
  // the two entries.
  const auto requests = server->requests();
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/a?q=1");
  EXPECT_EQ(requests[0].path(), "/v1/a");
  EXPECT_EQ(requests[0].headers,
            (std::vector<Header>{
                {"Host", "x"}, {"X-Case", "One"}, {"x-case", "two"}, {"Content-Length", "5"}}));
  EXPECT_EQ(requests[0].body, "hello");
  EXPECT_FALSE(requests[0].chunked);
  EXPECT_EQ(requests[1].method, "PUT");
  EXPECT_EQ(requests[1].body, "abc0123456789");
  EXPECT_TRUE(requests[1].chunked);
}

TEST_F(FakeHttpServerTest, WritesRepliesByteForByte) {
  Reply exact;
  exact.status = 418;
  exact.reason = "Teapot";
  exact.headers = {{"x-B", "2"}, {"X-a", "1"}};
  exact.body = {"raw"};
  exact.add_framing_header = false;
  server->enqueue(exact);
  Reply chunked;
  chunked.headers = {{"Content-Type", "text/event-stream"}};
  chunked.chunked = true;
  // The empty part must leave no trace on the wire, because a chunk of size 0 would end the body
  // before "cde".
  chunked.body = {"ab", "", "cde"};
  server->enqueue(chunked);
  Reply cut = Reply::text(200, "0123456789");
  // The head does not count towards the limit and still announces 10 bytes, so the client gets
  // "0123" and then the close.
  cut.close_after_bytes = 4;
  server->enqueue(cut);

  const char* request = "GET / HTTP/1.1\r\n\r\n";
  RawClient first(server->port());
  first.send(request);
  EXPECT_EQ(first.read_to_end(), "HTTP/1.1 418 Teapot\r\nx-B: 2\r\nX-a: 1\r\n\r\nraw");
  RawClient second(server->port());
  second.send(request);
  EXPECT_EQ(
      second.read_to_end(),
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n"
      "2\r\nab\r\n3\r\ncde\r\n0\r\n\r\n");
  RawClient third(server->port());
  third.send(request);
  EXPECT_EQ(third.read_to_end(),
            "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 10\r\n\r\n0123");
}

TEST_F(FakeHttpServerTest, PicksRouteOneShotsThenGlobalOneShotsThenStandingThenFallback) {
  // Registered in the reverse of the expected order for the last two kinds, so precedence cannot
  // come from registration order alone.
  server->on("GET", "/r", Reply::text(200, "standing"));
  server->enqueue("GET", "/r", Reply::text(200, "route once"));
  server->enqueue(Reply::text(200, "any once"));
  auto body_of = [&](const std::string& line) {
    RawClient client(server->port());
    client.send(line + "\r\n\r\n");
    const std::string reply = client.read_to_end();
    return reply.substr(reply.find("\r\n\r\n") + 4);
  };
  EXPECT_EQ(body_of("GET /r?x=1 HTTP/1.1"), "route once");
  EXPECT_EQ(body_of("GET /r HTTP/1.1"), "any once");
  EXPECT_EQ(body_of("GET /r HTTP/1.1"), "standing");
  EXPECT_EQ(body_of("POST /r HTTP/1.1"), "");  // another method: the default 404
  RawClient client(server->port());
  client.send("GET /nowhere HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(client.read_to_end().starts_with("HTTP/1.1 404 Not Found\r\n"));
}

TEST_F(FakeHttpServerTest, StallsUntilTheGateOpens) {
  auto gate = std::make_shared<Gate>();
  Reply reply;
  reply.body = {"one", "two"};
  reply.stall_after_parts = 1;
  reply.stall_release = gate;
  server->enqueue(reply);
  RawClient client(server->port());
  client.send("GET / HTTP/1.1\r\n\r\n");
  const std::string before = client.read_until("\r\n\r\none");
  EXPECT_TRUE(before.ends_with("\r\n\r\none")) << before;
  // Nothing may arrive, so this call uses up its full 100 ms before returning the empty string.
  EXPECT_EQ(client.read_until("two", milliseconds(100)), "");  // held back while stalled
  gate->open();
  EXPECT_EQ(client.read_to_end(), "two");
}

TEST_F(FakeHttpServerTest, AnswersExpectContinueAndRefusesMalformedRequests) {
  server->set_fallback([](Exchange& ex) { ex.reply(Reply::text(200, ex.request().body)); });
  RawClient client(server->port());
  client.send("POST / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  // The body is held back until this interim reply arrives, so the final reply cannot be mixed
  // into what is read here.
  EXPECT_EQ(client.read_until("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  client.send("hi");
  EXPECT_TRUE(client.read_to_end().ends_with("\r\n\r\nhi"));

  RawClient bad(server->port());
  bad.send("\x16\x03\x01 not http\r\n\r\n");
  EXPECT_TRUE(bad.read_to_end().starts_with("HTTP/1.1 400 Bad Request\r\n"));
  // The malformed request was answered with 400 but not recorded; only the POST counts.
  EXPECT_EQ(server->request_count(), 1u);
}

TEST_F(FakeHttpServerTest, StopEndsStalledAndIdleConnections) {
  server->on("GET", "/stall", [](Exchange& ex) {
    // The head promises 10 bytes that never come, and the client keeps its socket open, so only
    // stop() can end the wait that follows.
    ex.send_head(200, {{"Content-Length", "10"}});
    ex.wait_until_client_gone();
  });
  RawClient stalled(server->port());
  stalled.send("GET /stall HTTP/1.1\r\n\r\n");
  ASSERT_TRUE(server->wait_for_requests(1, milliseconds(5000)));
  RawClient idle(server->port());  // connected, never sends a request
  ASSERT_TRUE(idle.connected());
  // An idle connection changes no request count to wait on, so this pause gives the server time to
  // accept it.
  std::this_thread::sleep_for(milliseconds(50));
  server->stop();  // must return: it joins every connection thread
  // The destructor calls stop() again, which covers the repeated call.
  server.reset();
  EXPECT_TRUE(stalled.read_to_end().starts_with("HTTP/1.1 200 OK"));
}

TEST_F(FakeHttpServerTest, AHandlerThatThrowsOnlyEndsItsConnection) {
  // Thrown before anything is written, so the client sees a bare close. The one-shot is then used
  // up, and the second request reaches the standing reply, showing that the server still accepts.
  server->enqueue([](Exchange&) { throw std::runtime_error("bug in a test handler"); });
  server->on("GET", "/", Reply::text(200, "fine"));
  RawClient first(server->port());
  first.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_EQ(first.read_to_end(), "");
  RawClient second(server->port());
  second.send("GET / HTTP/1.1\r\n\r\n");
  EXPECT_TRUE(second.read_to_end().ends_with("fine"));
}

}  // namespace
}  // namespace kivo::fake
