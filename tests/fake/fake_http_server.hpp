#pragma once
// A scriptable HTTP/1.1 server on 127.0.0.1 for tests and for the local
// stand-in cloud. It records every request exactly as it arrived (header order
// and case, body bytes) and answers with handlers that control the reply byte
// by byte: delays, stalls after the head, chunk boundaries, a connection closed
// mid-body, gates that the test opens.
//
// The general form is a Handler: a function that receives the request and an
// Exchange to answer through. A Reply is a scripted answer; it is sugar over a
// Handler (`exchange.reply(r)`).
//
// Which handler answers a request, first match wins:
//   1. the next one-shot handler queued for its route (enqueue(method, path, ...)),
//   2. the next one-shot handler queued for any request (enqueue(...)),
//   3. the standing handler of its route (on(method, path, ...)),
//   4. the fallback (set_fallback; by default 404 with an empty body).
// A route matches the method exactly and the path without its query.
//
// One request per connection: after the handler returns, the connection is
// closed. Each connection runs on its own thread; the destructor (or stop())
// wakes every wait, closes every connection and joins every thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace kivo::fake {

struct Header {
  std::string name;
  std::string value;
  friend bool operator==(const Header&, const Header&) = default;
};

// A request as it arrived.
struct RecordedRequest {
  std::string method;
  std::string target;   // path with query, as sent ("/v1/x?a=1")
  std::string version;  // "HTTP/1.1"
  std::vector<Header>
      headers;           // in order, names and values as sent (values without surrounding blanks)
  std::string body;      // the body bytes, de-chunked when sent chunked
  bool chunked = false;  // the body came with chunked framing

  // The path without the query.
  std::string path() const;
  // The value of the first header with this name, compared without regard to ASCII case.
  std::optional<std::string> header(std::string_view name) const;
};

// A one-way latch a test opens to let waiting replies go on. Shared between the
// test and any number of replies; open() wakes every waiter, now and later.
class Gate {
 public:
  Gate();
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  void open();
  bool is_open() const;
  int fd() const { return event_fd_; }  // readable once open; for the server's waits

 private:
  int event_fd_;
  std::atomic<bool> open_{false};
};

// A scripted reply. Written in this order: wait delay_before_head, wait for
// gate_before_head, the head, then the body parts (each one write; one chunk
// each when chunked) with delay_between_parts between them; a stall after
// stall_after_parts parts; the connection closes after close_after_bytes bytes
// of the framed body, if set.
struct Reply {
  int status = 200;
  std::string reason;             // empty: the usual phrase for the status
  std::vector<Header> headers;    // written exactly in this order and spelling
  std::vector<std::string> body;  // the body, in parts
  bool chunked = false;           // chunked framing, one chunk per part, then the last chunk
  // Adds "Content-Length" (or "Transfer-Encoding: chunked") after the headers
  // unless they already frame the body. Off: exactly `headers` go out.
  bool add_framing_header = true;
  std::chrono::milliseconds delay_before_head{0};
  std::shared_ptr<Gate> gate_before_head;
  std::chrono::milliseconds delay_between_parts{0};
  // Stall after this many body parts (0: right after the head) until
  // stall_release opens; with no stall_release, until the client goes away.
  std::optional<std::size_t> stall_after_parts;
  std::shared_ptr<Gate> stall_release;
  // Close the connection once this many bytes of the framed body are written
  // (a body cut short; for chunked bodies the count includes the framing).
  std::optional<std::size_t> close_after_bytes;

  // A complete reply with this body and a content-type header.
  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply json(int status, std::string body);
};

// How a wait of a handler ended.
enum class WaitResult { done, client_gone, server_stopping };

// One connection's request and the means to answer it, for a Handler.
class Exchange {
 public:
  const RecordedRequest& request() const { return request_; }

  // Writes the status line and exactly these headers, then the blank line.
  bool send_head(int status, const std::vector<Header>& headers, std::string_view reason = {});
  // Writes raw bytes (body bytes, or anything a test wants on the wire).
  bool write(std::string_view bytes);
  // Writes one chunk of a chunked body ("<hex size>\r\n<data>\r\n"); empty data is skipped.
  bool write_chunk(std::string_view data);
  // Writes the last chunk ("0\r\n\r\n").
  bool finish_chunks();
  // Answers with a scripted reply.
  void reply(const Reply& reply);

  // Waits this long; ends early when the client goes away or the server stops.
  WaitResult sleep_for(std::chrono::milliseconds duration);
  // Waits for the gate; ends early when the client goes away or the server stops.
  WaitResult wait_for(const Gate& gate);
  // Waits until the client closes its side (or the server stops).
  WaitResult wait_until_client_gone();

  // Closes the connection at once (whatever was written so far is all the client gets).
  void close();
  // Aborts the connection with a TCP reset instead of an orderly close.
  void reset();
  // False once a write failed or close() was called.
  bool is_open() const { return fd_ >= 0 && !failed_; }

 private:
  friend class FakeHttpServer;
  Exchange(int fd, int stop_fd, RecordedRequest request)
      : fd_(fd), stop_fd_(stop_fd), request_(std::move(request)) {}
  WaitResult wait(int extra_fd, std::optional<std::chrono::milliseconds> timeout);

  int fd_;
  int stop_fd_;
  bool failed_ = false;
  RecordedRequest request_;
};

using Handler = std::function<void(Exchange&)>;

// A JSON reply whose chunked body begins with `start` and never ends: more
// spaces follow, 64 KiB a chunk, until the client goes away or the server stops.
Handler endless_json(int status, std::string start);

struct FakeServerOptions {
  std::uint16_t port = 0;  // 0: any free port; always on 127.0.0.1
};

class FakeHttpServer {
 public:
  // Binds 127.0.0.1 and starts accepting.
  static std::expected<std::unique_ptr<FakeHttpServer>, std::string> start(
      FakeServerOptions options = {});
  ~FakeHttpServer();
  FakeHttpServer(const FakeHttpServer&) = delete;
  FakeHttpServer& operator=(const FakeHttpServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>"
  std::string base_url() const;
  // base_url() followed by the path ("/v1/x").
  std::string url(std::string_view path) const;

  // The standing handler or reply of a route (replacing an earlier one).
  void on(std::string method, std::string path, Handler handler);
  void on(std::string method, std::string path, Reply reply);
  // One-shot handlers or replies for the next requests of a route, in order.
  void enqueue(std::string method, std::string path, Handler handler);
  void enqueue(std::string method, std::string path, Reply reply);
  // One-shot handlers or replies for the next requests whatever their route, in order.
  void enqueue(Handler handler);
  void enqueue(Reply reply);
  // The handler of requests nothing else answers.
  void set_fallback(Handler handler);

  // Every request received so far, in the order they were complete.
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  // Waits until at least `count` requests have arrived; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // Stops accepting, wakes every wait, closes every connection, joins every
  // thread. Called by the destructor; safe to call twice.
  void stop();

 private:
  FakeHttpServer() = default;
  void accept_loop();
  void serve(int fd);
  Handler pick_handler(const RecordedRequest& request);  // with mutex_ held
  void reap_finished_connections();

  struct Route {
    std::deque<Handler> once;
    Handler standing;
  };
  struct Connection {
    std::thread thread;
    std::atomic<bool> done{false};
  };

  int listen_fd_ = -1;
  int stop_fd_ = -1;  // eventfd, readable once stopping
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread accept_thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable requests_changed_;
  std::map<std::pair<std::string, std::string>, Route> routes_;
  std::deque<Handler> any_once_;
  Handler fallback_;
  std::vector<RecordedRequest> requests_;
  std::list<Connection> connections_;
};

}  // namespace kivo::fake
