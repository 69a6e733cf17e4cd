/*
 * Drives the HTTP client against a fake server on the loopback address and checks both what the
 * server received and what the caller got back. A send returns once the response head is in, and
 * the body is then pulled by next_chunk or read_all, each of which can still fail on its own.
 * Failures come back as values with a kind, so the tests tell time-outs, cancellation, refused
 * requests, connection trouble and broken transfers apart. Gates, stalls and early closes in the
 * scripted replies hold an exchange at the point where the failure under test must strike.
 */
#include "support/http_client.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "fake/fake_http_server.hpp"

namespace kivo::support {
namespace {

using fake::FakeHttpServer;
using fake::Gate;
using fake::Reply;
using std::chrono::milliseconds;

HttpClient make_client(std::optional<milliseconds> connect = milliseconds(2000),
                       std::optional<milliseconds> total = milliseconds(5000)) {
  auto client = HttpClient::create(HttpClientOptions{connect, total});
  // Records the failure in the test; the value() call below would then throw rather than hand back
  // a client.
  EXPECT_TRUE(client.has_value());
  return std::move(client.value());
}

class HttpClientTest : public ::testing::Test {
 protected:
  // googletest builds a new fixture for each test, so request counts start at zero. Members are
  // destroyed in reverse order, so the client goes before the server it talks to.
  std::unique_ptr<FakeHttpServer> server = FakeHttpServer::start().value();
  HttpClient client = make_client();
  // One stop source serves the whole test: after request_stop, each later call that uses its token
  // sees the stop too.
  std::stop_source stop;

  std::expected<HttpResponse, HttpError> get(const std::string& path,
                                             std::vector<HttpHeader> headers = {}) {
    return client.send(HttpRequest{"GET", server->url(path), std::move(headers), ""},
                       stop.get_token());
  }
};

std::vector<std::string> names_of(const std::vector<fake::Header>& headers) {
  std::vector<std::string> names;
  for (const auto& header : headers) names.push_back(header.name);
  return names;
}

TEST_F(HttpClientTest, SendsHeadersInOrderWithTheirCaseAndTheBody) {
  server->on("POST", "/v1/chat", Reply::json(200, "{}"));
  // Kept in a variable because the body and its length are compared with what the server saw.
  const HttpRequest request{"POST",
                            server->url("/v1/chat?x=1"),
                            {{"authorization", "Bearer t"},
                             {"X-Request-Id", "abc"},
                             {"x-tab", "a\tb"},
                             {"X-Empty", ""},
                             {"content-type", "application/json"}},
                            "{\"a\":\"\xE4\xB8\xAD\"}"};
  auto response = client.send(request, stop.get_token());
  ASSERT_TRUE(response.has_value()) << response.error().text;
  ASSERT_EQ(server->request_count(), 1u);
  const auto seen = server->requests()[0];
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/v1/chat?x=1");
  EXPECT_EQ(seen.version, "HTTP/1.1");
  EXPECT_EQ(seen.body, request.body);
  // Only Host (libcurl), the default accept and content-length are added.
  EXPECT_EQ(names_of(seen.headers),
            (std::vector<std::string>{"Host", "accept", "authorization", "X-Request-Id", "x-tab",
                                      "X-Empty", "content-type", "content-length"}));
  EXPECT_EQ(seen.header("Host"), "127.0.0.1:" + std::to_string(server->port()));
  EXPECT_EQ(seen.header("accept"), "*/*");
  EXPECT_EQ(seen.header("x-tab"), "a\tb");
  EXPECT_EQ(seen.header("X-Empty"), "");
  // The length counts bytes, not characters: the one Chinese character takes three bytes in UTF-8,
  // which makes this body 11 bytes long.
  EXPECT_EQ(seen.header("Content-Length"), std::to_string(request.body.size()));
}

TEST_F(HttpClientTest, OwnAcceptReplacesTheDefaultAndBodilessPostGetsNoFormType) {
  server->on("POST", "/a", Reply::text(200, "ok"));
  auto response = client.send(
      HttpRequest{
          "POST", server->url("/a"), {{"Accept", "text/event-stream, application/json"}}, ""},
      stop.get_token());
  ASSERT_TRUE(response.has_value()) << response.error().text;
  const auto seen = server->requests()[0];
  // Names are compared with their case, so this shows that the caller's Accept took the place of
  // the lower-case default instead of joining it. A Content-Type would show up here as well;
  // libcurl adds a form type to a POST by default.
  EXPECT_EQ(names_of(seen.headers), (std::vector<std::string>{"Host", "Accept", "content-length"}));
  EXPECT_EQ(seen.header("accept"), "text/event-stream, application/json");
  EXPECT_EQ(seen.header("Content-Length"), "0");
}

TEST_F(HttpClientTest, LargeBodyIsSentWithoutExpectContinue) {
  server->on("POST", "/big", Reply::text(200, "ok"));
  // Large enough that libcurl would by default announce the body with an Expect header and wait
  // for the server's go-ahead.
  const std::string body(2 * 1024 * 1024, 'x');
  auto response = client.send(HttpRequest{"POST", server->url("/big"), {}, body}, stop.get_token());
  ASSERT_TRUE(response.has_value()) << response.error().text;
  const auto seen = server->requests()[0];
  EXPECT_FALSE(seen.header("Expect").has_value());
  EXPECT_EQ(seen.body.size(), body.size());
}

TEST_F(HttpClientTest, GivesStatusAndHeadersAsReceivedThenTheBody) {
  Reply reply;
  reply.status = 201;
  reply.headers = {{"X-Mixed-Case", "one"}, {"set-thing", " two "}, {"X-Mixed-Case", "three"}};
  reply.body = {"hello ", "world"};
  server->on("GET", "/h", reply);
  auto response = get("/h");
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status(), 201);
  // Repeated names stay separate and in order, and the blanks around a value are dropped. The
  // server side adds the length: 6 + 5 = 11.
  EXPECT_EQ(response->headers(), (std::vector<HttpHeader>{{"X-Mixed-Case", "one"},
                                                          {"set-thing", "two"},
                                                          {"X-Mixed-Case", "three"},
                                                          {"Content-Length", "11"}}));
  // The lookup ignores case and, for a repeated name, gives the first value.
  EXPECT_EQ(response->header("x-mixed-case"), "one");
  EXPECT_FALSE(response->header("missing").has_value());
  auto body = response->read_all(stop.get_token());
  ASSERT_TRUE(body.has_value()) << body.error().text;
  EXPECT_EQ(*body, "hello world");
  // The end stays the end.
  auto again = response->next_chunk(stop.get_token());
  ASSERT_TRUE(again.has_value());
  // Two layers: the outer value says that no error occurred, the empty inner one that the body has
  // ended.
  EXPECT_FALSE(again->has_value());
}

TEST_F(HttpClientTest, SkipsInterimResponses) {
  server->on("GET", "/interim", [](fake::Exchange& ex) {
    // Written raw ahead of the real reply, so the client receives two heads on one connection and
    // must drop the first along with its headers.
    ex.write("HTTP/1.1 100 Continue\r\nX-Interim: yes\r\n\r\n");
    ex.reply(Reply::text(200, "done"));
  });
  auto response = get("/interim");
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status(), 200);
  EXPECT_FALSE(response->header("X-Interim").has_value());
  EXPECT_EQ(response->read_all(stop.get_token()).value(), "done");
}

TEST_F(HttpClientTest, StreamsChunksAsTheyArrive) {
  auto release = std::make_shared<Gate>();
  Reply reply;
  reply.chunked = true;
  reply.body = {"da", "ta: 1\n", "\n", "data: 2\n\n"};
  // The first two parts hold 2 + 6 = 8 bytes, the count the reading loop below waits for.
  reply.stall_after_parts = 2;
  reply.stall_release = release;
  server->on("GET", "/stream", reply);
  auto response = get("/stream");
  ASSERT_TRUE(response.has_value()) << response.error().text;

  // The first two chunks come while the server still holds the rest back.
  std::string received;
  // Counts bytes rather than chunks, since the pieces read need not match the pieces sent. A
  // client that held data back until the end would run into its time-out here, because the gate is
  // still shut.
  while (received.size() < 8) {
    auto chunk = response->next_chunk(stop.get_token());
    ASSERT_TRUE(chunk.has_value()) << chunk.error().text;
    ASSERT_TRUE(chunk->has_value());
    EXPECT_FALSE((*chunk)->empty());
    received += **chunk;
  }
  EXPECT_EQ(received, "data: 1\n");
  // Must come before read_all, which would otherwise wait for parts the server is holding.
  release->open();
  auto rest = response->read_all(stop.get_token());
  ASSERT_TRUE(rest.has_value()) << rest.error().text;
  EXPECT_EQ(received + *rest, "data: 1\n\ndata: 2\n\n");
}

TEST_F(HttpClientTest, ReadsABodyLargerThanItsBufferInFull) {
  std::string big;
  // Running numbers make each stretch of the text different, so a lost, repeated or swapped piece
  // would break the comparison.
  for (int i = 0; big.size() < 3 * 1024 * 1024; ++i) big += std::to_string(i) + ",";
  Reply reply;
  reply.chunked = true;
  for (std::size_t pos = 0; pos < big.size(); pos += 100'000) {
    reply.body.push_back(big.substr(pos, 100'000));
  }
  server->on("GET", "/big", reply);
  // Reading 3 MiB must not race the default 5 s time-out on a slow (sanitised, loaded) machine.
  client = make_client(milliseconds(2000), milliseconds(60'000));
  auto response = get("/big");
  ASSERT_TRUE(response.has_value()) << response.error().text;
  std::this_thread::sleep_for(milliseconds(50));  // let the server run ahead of the reader
  auto body = response->read_all(stop.get_token());
  ASSERT_TRUE(body.has_value()) << body.error().text;
  EXPECT_EQ(*body, big);
}

TEST_F(HttpClientTest, ABodyPastTheReadersBoundIsRefused) {
  struct Case {
    std::size_t size;
    bool chunked;
    bool fits;
  };
  // The bound is 100 and inclusive: 100 bytes pass, 101 do not. Both framings are tried because a
  // chunked body does not announce its size, so there the excess can be noticed only as data
  // arrives.
  for (const Case& c : {Case{100, false, true}, Case{101, false, false}, Case{100, true, true},
                        Case{101, true, false}}) {
    SCOPED_TRACE(std::to_string(c.size) + (c.chunked ? " chunked" : ""));
    Reply reply;
    reply.chunked = c.chunked;
    reply.body = {std::string(c.size - 1, 'a'), "b"};
    // Queued rather than bound to a path, so each round gets its own reply for the same request.
    server->enqueue(reply);
    auto response = get("/bounded");
    ASSERT_TRUE(response.has_value()) << response.error().text;
    // The second argument is the largest body the caller will accept, in bytes.
    auto body = response->read_all(stop.get_token(), 100);
    if (c.fits) {
      ASSERT_TRUE(body.has_value()) << body.error().text;
      EXPECT_EQ(body->size(), c.size);
    } else {
      ASSERT_FALSE(body.has_value());
      EXPECT_EQ(body.error().kind, HttpErrorKind::too_large);
    }
  }
}

TEST_F(HttpClientTest, ABodyThatNeverEndsIsRefusedAtTheBound) {
  server->enqueue(fake::endless_json(500, "{"));
  // The long total limit leaves the 1 MiB bound as what ends the read; a time-out would give
  // another error kind.
  client = make_client(milliseconds(2000), milliseconds(60'000));
  auto response = get("/endless");
  // A status of 500 is still a response, not an error of the client.
  ASSERT_TRUE(response.has_value()) << response.error().text;
  auto body = response->read_all(stop.get_token(), 1 << 20);
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind, HttpErrorKind::too_large);
}

TEST_F(HttpClientTest, ABodyCutShortIsAFailureNotAnEnd) {
  struct Case {
    const char* name;
    bool chunked;
    std::size_t cut;
  };
  // The plain body is cut after 5 of its 10 bytes, short of the announced length. The chunked one
  // loses the last byte of its first frame, so the closing zero-size chunk never comes either.
  for (const Case& c : {Case{"content-length", false, 5}, Case{"chunked", true, 9}}) {
    SCOPED_TRACE(c.name);
    Reply reply;
    reply.chunked = c.chunked;
    reply.body = {"hello", "world"};
    reply.close_after_bytes = c.cut;  // chunked: "5\r\nhello\r\n" is 10 bytes, so mid-frame
    server->enqueue(reply);
    auto response = get("/cut");
    ASSERT_TRUE(response.has_value()) << response.error().text;
    auto body = response->read_all(stop.get_token());
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind, HttpErrorKind::transport);
    // The failure stays.
    auto again = response->next_chunk(stop.get_token());
    // Asking again must not turn the failure into a normal end, or a caller who retries would take
    // the part for the whole.
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, HttpErrorKind::transport);
  }
}

TEST_F(HttpClientTest, TotalTimeOutCoversAStreamedBody) {
  // Long enough for the head to arrive on a loaded machine: the time-out
  // under test ends the body.
  client = make_client(milliseconds(2000), milliseconds(1500));
  Reply reply;
  reply.chunked = true;
  reply.body = {"part"};
  reply.stall_after_parts = 1;  // then nothing until the client goes away
  server->on("GET", "/slow", reply);
  auto response = get("/slow");
  ASSERT_TRUE(response.has_value()) << response.error().text;
  auto body = response->read_all(stop.get_token());
  ASSERT_FALSE(body.has_value());
  EXPECT_EQ(body.error().kind, HttpErrorKind::timeout);
  EXPECT_TRUE(body.error().is_timeout());
  EXPECT_FALSE(body.error().text.empty());
}

TEST_F(HttpClientTest, TotalTimeOutBeforeTheHead) {
  client = make_client(milliseconds(2000), milliseconds(300));
  Reply reply = Reply::text(200, "late");
  // With the gate shut no head arrives, so here the error comes from send itself and there is no
  // response to read.
  reply.gate_before_head = std::make_shared<Gate>();  // never opened
  server->on("GET", "/never", reply);
  auto response = get("/never");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::timeout);
}

// A listener whose accept queue is full: the kernel drops further SYNs, so a
// connection attempt hangs in the connect phase.
class FullListener {
 public:
  // Binding with port 0 lets the kernel choose a free port, which getsockname then reads back. The
  // backlog of 0 keeps the accept queue as short as the system allows, and nothing ever calls
  // accept, so a few connections fill it.
  FullListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(fd_, 0);
    socklen_t size = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size);
    port_ = ntohs(address.sin_port);
    for (int i = 0; i < 4; ++i) {
      // Non-blocking, because once the queue is full a blocking connect would hang this
      // constructor.
      const int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
      fillers_.push_back(filler);
    }
    // Gives the fillers' handshakes time to finish and take up the queue before a test connects.
    std::this_thread::sleep_for(milliseconds(50));
  }
  ~FullListener() {
    // The fillers stay open for the listener's whole life, since they are what occupies the queue.
    for (int filler : fillers_) ::close(filler);
    ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_;
  std::uint16_t port_;
  std::vector<int> fillers_;
};

TEST_F(HttpClientTest, ConnectTimeOut) {
  FullListener listener;
  // No total limit is given, so the time-out seen below can come only from the connect limit of
  // 300 ms.
  client = make_client(milliseconds(300), std::nullopt);
  auto response = client.send(HttpRequest{"GET", listener.url(), {}, ""}, stop.get_token());
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::timeout);
}

TEST_F(HttpClientTest, RefusedConnectionIsAConnectFailure) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  ::close(fd);  // bound once, nothing listens there now
  // The port was read into the address before the socket was closed; a connection there is now
  // refused at once instead of hanging.
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";
  auto response = client.send(HttpRequest{"GET", url, {}, ""}, stop.get_token());
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::connect);
  EXPECT_FALSE(response.error().text.empty());
}

TEST_F(HttpClientTest, CancellingAStalledBodyReturnsPromptly) {
  client = make_client(milliseconds(2000), milliseconds(60'000));
  // Carries the server handler's verdict to the test thread. The handler holds it by reference, so
  // the test waits for the result before it leaves the scope.
  std::promise<fake::WaitResult> server_saw;
  server->on("GET", "/stall", [&](fake::Exchange& ex) {
    ex.send_head(200, {{"Transfer-Encoding", "chunked"}});
    ex.write_chunk("first");
    // Blocks the handler with the body unfinished, so the client finds neither more data nor an
    // end.
    server_saw.set_value(ex.wait_until_client_gone());
  });
  auto response = get("/stall");
  ASSERT_TRUE(response.has_value()) << response.error().text;
  auto first = response->next_chunk(stop.get_token());
  ASSERT_TRUE(first.has_value() && first->has_value());
  // Reading this chunk first leaves the next call with nothing to return, so it has to wait.
  EXPECT_EQ(**first, "first");

  const auto started = std::chrono::steady_clock::now();
  std::jthread canceller([&] {
    // The pause lets next_chunk start waiting first, so the stop has to wake a blocked call and is
    // not just noticed on entry.
    std::this_thread::sleep_for(milliseconds(100));
    stop.request_stop();
  });
  auto next = response->next_chunk(stop.get_token());
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().kind, HttpErrorKind::cancelled);
  // Far below the 60 s total limit, so a call that ignored the stop and ran into the time-out
  // would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // Dropping the response abandons the exchange: the server sees the client go.
  response = std::unexpected(HttpError{HttpErrorKind::cancelled, ""});
  auto saw = server_saw.get_future();
  ASSERT_EQ(saw.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(saw.get(), fake::WaitResult::client_gone);
}

TEST_F(HttpClientTest, CancellingBeforeTheHeadReturnsPromptly) {
  client = make_client(milliseconds(2000), milliseconds(60'000));
  Reply reply = Reply::text(200, "late");
  // Nobody opens this gate, so send is still waiting for the head when the stop arrives.
  reply.gate_before_head = std::make_shared<Gate>();
  server->on("GET", "/wait", reply);
  const auto started = std::chrono::steady_clock::now();
  std::jthread canceller([&] {
    std::this_thread::sleep_for(milliseconds(100));
    stop.request_stop();
  });
  auto response = get("/wait");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST_F(HttpClientTest, RefusesHeaderValuesWithControlCharactersBeforeSending) {
  using namespace std::string_literals;
  // The s suffix keeps the length of each literal, so the value with a NUL in the middle arrives
  // whole instead of ending at it. Tab is absent from the list because it is allowed, as the
  // header order test shows.
  for (const std::string& value :
       {"a\r\nx-injected: 1"s, "a\nb"s, "a\rb"s, "a\0b"s, "\x01"s, "a\x1f"s, "\x7f"s}) {
    auto response = get("/h", {{"x-request-id", value}});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpErrorKind::invalid_request);
  }
  // Names follow a stricter rule than values: empty ones, spaces and colons are refused too, since
  // a colon ends the name on the wire.
  for (const std::string& name : {""s, "bad name"s, "colon:"s, "x\r\ny"s}) {
    auto response = get("/h", {{name, "v"}});
    ASSERT_FALSE(response.has_value());
    EXPECT_EQ(response.error().kind, HttpErrorKind::invalid_request);
  }
  // Shows that the refusal happens before anything is sent; an error raised after sending would
  // leave a count.
  EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(HttpClientTest, RefusesOtherSchemesAndBadMethods) {
  const std::string port = std::to_string(server->port());
  // Besides foreign schemes, the list holds an address without a scheme and an empty one, so no
  // default scheme may be filled in.
  for (const std::string& url :
       {"ftp://127.0.0.1:" + port + "/", std::string("file:///etc/hostname"),
        "gopher://127.0.0.1:" + port + "/", "127.0.0.1:" + port + "/", std::string("")}) {
    auto response = client.send(HttpRequest{"GET", url, {}, ""}, stop.get_token());
    ASSERT_FALSE(response.has_value()) << url;
    EXPECT_EQ(response.error().kind, HttpErrorKind::invalid_request) << url;
  }
  // A space would end the method early in the request line and shift the target.
  auto response = client.send(HttpRequest{"GE T", server->url("/"), {}, ""}, stop.get_token());
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::invalid_request);
  EXPECT_EQ(server->request_count(), 0u);
}

TEST_F(HttpClientTest, DoesNotFollowRedirects) {
  Reply redirect = Reply::text(302, "moved");
  redirect.headers.push_back({"Location", server->url("/elsewhere")});
  server->on("GET", "/old", redirect);
  // The target exists and would answer 200, so a followed redirect would show in the status, the
  // body and the request count.
  server->on("GET", "/elsewhere", Reply::text(200, "new"));
  auto response = get("/old");
  ASSERT_TRUE(response.has_value()) << response.error().text;
  EXPECT_EQ(response->status(), 302);
  EXPECT_EQ(response->header("location"), server->url("/elsewhere"));
  EXPECT_EQ(response->read_all(stop.get_token()).value(), "moved");
  EXPECT_EQ(server->request_count(), 1u);
}

TEST_F(HttpClientTest, OneClientServesSeveralThreadsAtOnce) {
  server->on("GET", "/echo", [](fake::Exchange& ex) {
    // The delay makes requests from different threads overlap instead of finishing one after
    // another.
    ex.sleep_for(milliseconds(20));
    ex.reply(Reply::text(200, ex.request().target));
  });
  std::vector<std::jthread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 6; ++t) {
    // The thread number is copied because the loop goes on changing it; the rest is shared by
    // reference and outlives the threads.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 3; ++i) {
        const std::string path = "/echo?t=" + std::to_string(t) + "&i=" + std::to_string(i);
        // An empty token can never be stopped, so these calls end by themselves or by the
        // time-outs.
        auto response = client.send(HttpRequest{"GET", server->url(path), {}, ""}, {});
        // The server echoes the target, so a reply handed to the wrong thread would not match and
        // would not count.
        if (response && response->read_all({}).value_or("") == path) ++good;
      }
    });
  }
  // Joins the threads before the count is read: 6 threads with 3 requests each give 18.
  threads.clear();
  EXPECT_EQ(good.load(), 18);
}

TEST_F(HttpClientTest, ServerClosingWithoutAReplyIsATransportFailure) {
  // The connection was accepted before it closed, so this counts as a broken transfer and not as a
  // connect failure.
  server->on("GET", "/drop", [](fake::Exchange& ex) { ex.close(); });
  auto response = get("/drop");
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, HttpErrorKind::transport);
}

}  // namespace
}  // namespace kivo::support
