/*
 * Runs a scriptable HTTP/1.1 server on the loopback address, with one accept thread and one thread
 * per connection. A connection thread parses a single request, records it and picks its handler
 * under one lock, then runs the handler outside that lock on an Exchange that writes the response
 * straight to the socket. Sockets are non-blocking, and the waits on them also poll a stop eventfd
 * that is written once and not read back, so one write wakes every waiting thread. stop() joins
 * the accept thread before the connection threads, and descriptors shared between threads are
 * closed only after that.
 */
#include "fake/fake_http_server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace kivo::fake {

namespace {

// Checked before each further read while a delimiter is still being sought, so the buffer may pass
// it by up to one 16 KiB read. It bounds heads and chunk lines, not bodies.
constexpr std::size_t kMaxHeadBytes = 1024 * 1024;

// The sizes are compared first, so std::equal cannot run past the end of b. Only A to Z are folded
// ('A' is 65, 65 + 32 = 97 is 'a'), whatever the locale.
bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return lower(x) == lower(y);
         });
}

// Finds a substring, not a whole list item: "gzip, Chunked" holds "chunked". The early return
// matters because a longer word has no position to try.
bool contains_ignoring_case(std::string_view text, std::string_view word) {
  if (word.size() > text.size()) return false;
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (ascii_iequals(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

// The result points into the caller's text, so it must be copied before that text changes.
std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// With duplicate headers the first one wins. The pointer goes into the vector and is good only
// until the vector is changed.
const Header* find_header(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (ascii_iequals(header.name, name)) return &header;
  }
  return nullptr;
}

std::string_view reason_for(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Content Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      // An unlisted status still gets a non-empty reason in its status line.
      return "Status";
  }
}

// The size is in hex: 26 bytes give "1a\r\n", the data, then "\r\n". Empty data would give
// "0\r\n\r\n", which ends a chunked body, so callers filter empty pieces out first.
std::string chunk_frame(std::string_view data) {
  char size[32];
  const int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  std::string frame(size, static_cast<std::size_t>(n));
  frame += data;
  frame += "\r\n";
  return frame;
}

// Reads a request off a non-blocking socket, waking for the stop eventfd.
class RequestReader {
 public:
  // Both descriptors are borrowed: the reader does not close them, serve() sees to the connection.
  RequestReader(int fd, int stop_fd) : fd_(fd), stop_fd_(stop_fd) {}

  // nullopt: the client went away, the server stops, or the request is malformed
  // (then malformed() is true).
  std::optional<RecordedRequest> read() {
    std::size_t head_end = std::string::npos;
    // The head may arrive in pieces of any size, so the buffer is searched again after each read.
    while ((head_end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (buffer_.size() > kMaxHeadBytes) return bad();
      if (!fill()) return std::nullopt;
    }
    RecordedRequest request;
    // A view into buffer_: nothing may fill or erase the buffer until the request line and the
    // headers have been copied out.
    std::string_view head(buffer_.data(), head_end);
    const auto line_end = head.find("\r\n");
    std::string_view request_line = head.substr(0, line_end);
    const auto first_space = request_line.find(' ');
    const auto last_space = request_line.rfind(' ');
    // The target is what lies between the first and the last space, so "GET /a b HTTP/1.1" has the
    // target "/a b". With one space both searches find the same one and the line is refused.
    if (first_space == std::string_view::npos || last_space == first_space) return bad();
    request.method = std::string(request_line.substr(0, first_space));
    request.target =
        std::string(request_line.substr(first_space + 1, last_space - first_space - 1));
    request.version = std::string(request_line.substr(last_space + 1));
    if (request.method.empty() || request.target.empty() || !request.version.starts_with("HTTP/")) {
      return bad();
    }
    // A request without headers has no line break here, since head stops before the blank line's
    // "\r\n\r\n".
    std::string_view rest =
        line_end == std::string_view::npos ? std::string_view() : head.substr(line_end + 2);
    while (!rest.empty()) {
      const auto end = rest.find("\r\n");
      std::string_view line = rest.substr(0, end);
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
      const auto colon = line.find(':');
      // A line without a colon or with an empty name spoils the whole request; an empty value is
      // accepted.
      if (colon == std::string_view::npos || colon == 0) return bad();
      request.headers.push_back(Header{std::string(line.substr(0, colon)),
                                       std::string(trim_blanks(line.substr(colon + 1)))});
    }
    // The 4 is the length of "\r\n\r\n". What remains is the part of the body that came along with
    // the head.
    buffer_.erase(0, head_end + 4);

    // Such a client may hold its body back until it gets this interim answer, so it has to go out
    // before the body is read.
    if (const Header* expect = find_header(request.headers, "Expect");
        expect != nullptr && ascii_iequals(expect->value, "100-continue")) {
      if (!send_all("HTTP/1.1 100 Continue\r\n\r\n")) return std::nullopt;
    }
    const Header* encoding = find_header(request.headers, "Transfer-Encoding");
    const Header* length = find_header(request.headers, "Content-Length");
    // Chunked framing takes precedence when a Content-Length is there too. With neither header the
    // body stays empty.
    if (encoding != nullptr && contains_ignoring_case(encoding->value, "chunked")) {
      request.chunked = true;
      if (!read_chunked(request.body)) return std::nullopt;
    } else if (length != nullptr) {
      std::size_t size = 0;
      if (length->value.empty()) return bad();
      for (char c : length->value) {
        // The bound is tested before the multiplication, so size stays below about 10 * 2^40 and
        // cannot overflow 64 bits. Signs, blanks and lists such as "5, 5" are refused as
        // non-digits.
        if (c < '0' || c > '9' || size > (std::size_t{1} << 40)) return bad();
        size = size * 10 + static_cast<std::size_t>(c - '0');
      }
      while (buffer_.size() < size) {
        if (!fill()) return std::nullopt;
      }
      request.body = buffer_.substr(0, size);
      buffer_.erase(0, size);
    }
    return request;
  }

  // Tells a request that deserves a 400 from a connection that merely ended; serve() asks this
  // after read() returned nullopt.
  bool malformed() const { return malformed_; }

 private:
  // Sets the flag and gives the failure value in one step. The helpers that return bool use it as
  // "bad(), false".
  std::optional<RecordedRequest> bad() {
    malformed_ = true;
    return std::nullopt;
  }

  // Takes one line off the buffer without its "\r\n"; whatever follows stays for the next call.
  bool read_line(std::string& line) {
    std::size_t end = std::string::npos;
    while ((end = buffer_.find("\r\n")) == std::string::npos) {
      if (buffer_.size() > kMaxHeadBytes) return bad(), false;
      if (!fill()) return false;
    }
    line = buffer_.substr(0, end);
    buffer_.erase(0, end + 2);
    return true;
  }

  // Decodes size line, data and "\r\n" in turn until a chunk of size 0. For the line "1a;x=y", '1'
  // gives 1, 'a' gives 1 * 16 + 10 = 26, and ';' ends the number.
  bool read_chunked(std::string& body) {
    while (true) {
      std::string line;
      if (!read_line(line)) return false;
      std::size_t size = 0;
      std::size_t digits = 0;
      for (char c : line) {
        int value = -1;
        if (c >= '0' && c <= '9')
          value = c - '0';
        else if (c >= 'a' && c <= 'f')
          value = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
          value = c - 'A' + 10;
        if (value < 0) break;  // chunk extensions follow
        if (size > (std::size_t{1} << 40)) return bad(), false;
        size = size * 16 + static_cast<std::size_t>(value);
        ++digits;
      }
      // Without this check a line with no hex digit would pass for size 0 and end the body early.
      if (digits == 0) return bad(), false;
      if (size == 0) {
        // Trailers up to the empty line.
        while (true) {
          if (!read_line(line)) return false;
          if (line.empty()) return true;
        }
      }
      // The 2 is the "\r\n" that closes the chunk; it must have arrived before it can be compared
      // below.
      while (buffer_.size() < size + 2) {
        if (!fill()) return false;
      }
      if (buffer_.compare(size, 2, "\r\n") != 0) return bad(), false;
      body.append(buffer_, 0, size);
      buffer_.erase(0, size + 2);
    }
  }

  // Waits for and appends more bytes; false at end of stream, error or stop.
  bool fill() {
    // Reads first and polls only when the socket has nothing to give. After an interrupted poll
    // both revents are still 0, so the loop simply reads again.
    while (true) {
      char chunk[16 * 1024];
      const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
      if (n > 0) {
        buffer_.append(chunk, static_cast<std::size_t>(n));
        return true;
      }
      if (n == 0) return false;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
      // A stop wins even if the client's bytes arrived at the same moment.
      if (fds[1].revents != 0) return false;
    }
  }

  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE could
      // end the whole test process.
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        pollfd fds[2] = {{fd_, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0 && errno != EINTR) return false;
        if (fds[1].revents != 0) return false;
        continue;
      }
      return false;
    }
    return true;
  }

  int fd_;
  int stop_fd_;
  // Bytes received but not yet consumed, carried over from the head to the body and from one chunk
  // to the next.
  std::string buffer_;
  bool malformed_ = false;
};

}  // namespace

// --- RecordedRequest ---

std::string RecordedRequest::path() const { return target.substr(0, target.find('?')); }

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  if (const Header* found = find_header(headers, name)) return found->value;
  return std::nullopt;
}

// --- Gate ---

Gate::Gate() : event_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Gate::~Gate() {
  if (event_fd_ >= 0) ::close(event_fd_);
}

void Gate::open() {
  // Only the first call writes to the eventfd; later ones find the flag set and return.
  if (open_.exchange(true)) return;
  const std::uint64_t one = 1;
  // Never read back, so the eventfd stays readable for every later wait.
  [[maybe_unused]] const ssize_t n = ::write(event_fd_, &one, sizeof one);
}

bool Gate::is_open() const { return open_.load(); }

// --- Reply ---

Reply Reply::text(int status, std::string body, std::string content_type) {
  Reply reply;
  reply.status = status;
  reply.headers.push_back(Header{"Content-Type", std::move(content_type)});
  // The body is a single part. No length is set here: Exchange::reply() adds the framing header
  // when it sends.
  reply.body.push_back(std::move(body));
  return reply;
}

Reply Reply::json(int status, std::string body) {
  return text(status, std::move(body), "application/json");
}

// Sends the start of a JSON text, then 64 KiB chunks of blanks until a write fails because the
// client left or the server stops. Blanks are legal JSON whitespace, so the client gets no syntax
// error from them, and the closing chunk is not sent.
Handler endless_json(int status, std::string start) {
  return [status, start = std::move(start)](Exchange& exchange) {
    if (!exchange.send_head(
            status, {{"Content-Type", "application/json"}, {"Transfer-Encoding", "chunked"}})) {
      return;
    }
    if (!exchange.write_chunk(start)) return;
    const std::string blanks(64 * 1024, ' ');
    while (exchange.write_chunk(blanks)) {
    }
  };
}

// --- Exchange ---

bool Exchange::send_head(int status, const std::vector<Header>& headers, std::string_view reason) {
  // Headers go out just as given. A handler that calls this directly must bring its own
  // Content-Length or Transfer-Encoding.
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  head += reason.empty() ? reason_for(status) : reason;
  head += "\r\n";
  for (const auto& header : headers) {
    head += header.name;
    head += ": ";
    head += header.value;
    head += "\r\n";
  }
  head += "\r\n";
  return write(head);
}

// True means the kernel has taken all the bytes, not that the client has read them. Errors and a
// stop set failed_ and go round again, so the loop is left through is_open(). Empty input returns
// true without looking at the connection.
bool Exchange::write(std::string_view bytes) {
  while (!bytes.empty()) {
    if (!is_open()) return false;
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {stop_fd_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0 && errno != EINTR) failed_ = true;
      if (fds[1].revents != 0) failed_ = true;
      continue;
    }
    failed_ = true;
  }
  return true;
}

bool Exchange::write_chunk(std::string_view data) {
  // An empty chunk would mark the end of the body, so nothing is sent and only the state of the
  // connection is reported.
  if (data.empty()) return is_open();
  return write(chunk_frame(data));
}

bool Exchange::finish_chunks() { return write("0\r\n\r\n"); }

// Sleeps until the first of four things: the server stops, the client leaves, extra_fd becomes
// readable, or the time is up. The last two both give done. If several hold at once, stopping is
// reported before a lost client, and that before extra_fd.
WaitResult Exchange::wait(int extra_fd, std::optional<std::chrono::milliseconds> timeout) {
  if (fd_ < 0) return WaitResult::client_gone;
  const auto deadline = timeout ? std::chrono::steady_clock::now() + *timeout
                                : std::chrono::steady_clock::time_point::max();
  while (true) {
    // POLLRDHUP instead of POLLIN, so unread bytes from the client do not end the wait, while a
    // client that shuts down its sending side counts as gone. poll ignores a negative extra_fd.
    pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {fd_, POLLRDHUP, 0}, {extra_fd, POLLIN, 0}};
    int wait_ms = -1;
    if (timeout) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return WaitResult::done;
      // The cast above drops fractions: with 5.7 ms left, left is 5 and poll gets 6, so it does
      // not wake too early. The cap keeps the value within int; longer waits go round the loop
      // again.
      wait_ms = static_cast<int>(std::min<std::int64_t>(left.count() + 1, 60'000));
    }
    const int ready = ::poll(fds, 3, wait_ms);
    if (ready < 0 && errno != EINTR) return WaitResult::server_stopping;
    if (fds[0].revents != 0) return WaitResult::server_stopping;
    if (fds[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) return WaitResult::client_gone;
    if (extra_fd >= 0 && fds[2].revents != 0) return WaitResult::done;
  }
}

WaitResult Exchange::sleep_for(std::chrono::milliseconds duration) { return wait(-1, duration); }

WaitResult Exchange::wait_for(const Gate& gate) {
  // An open gate lets the reply through at once, without checking the client or the server.
  if (gate.is_open()) return WaitResult::done;
  return wait(gate.fd(), std::nullopt);
}

// With neither a timeout nor an extra descriptor, wait() cannot return done here, only client_gone
// or server_stopping.
WaitResult Exchange::wait_until_client_gone() { return wait(-1, std::nullopt); }

void Exchange::close() {
  if (fd_ >= 0) {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    // Marks the connection as closed, so a second close() or reset() does nothing and cannot hit a
    // descriptor number that has been reused.
    fd_ = -1;
  }
}

void Exchange::reset() {
  if (fd_ >= 0) {
    // Lingering switched on with a time of 0 makes close() abort the connection: unsent data is
    // dropped and the client sees a reset instead of an orderly end.
    const linger abort_on_close{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
    ::close(fd_);
    fd_ = -1;
  }
}

void Exchange::reply(const Reply& reply) {
  if (reply.delay_before_head.count() > 0 &&
      sleep_for(reply.delay_before_head) != WaitResult::done) {
    return;
  }
  if (reply.gate_before_head && wait_for(*reply.gate_before_head) != WaitResult::done) return;

  // A copy, because a standing handler sends the same Reply again for later requests.
  std::vector<Header> headers = reply.headers;
  // A framing header the test supplied is kept, even if it does not fit the body.
  if (reply.add_framing_header && find_header(headers, "Content-Length") == nullptr &&
      find_header(headers, "Transfer-Encoding") == nullptr) {
    if (reply.chunked) {
      headers.push_back(Header{"Transfer-Encoding", "chunked"});
    } else {
      std::size_t total = 0;
      // Counts the full body even when close_after_bytes will cut it short, so the client can tell
      // that bytes are missing.
      for (const auto& part : reply.body) total += part.size();
      headers.push_back(Header{"Content-Length", std::to_string(total)});
    }
  }
  if (!send_head(reply.status, headers, reply.reason)) return;

  // Counts body bytes as sent, chunk sizes and line breaks included, but not the head.
  std::size_t framed_written = 0;
  // Writes one framed piece, honouring close_after_bytes; false once closed.
  auto put = [&](std::string_view framed) {
    if (reply.close_after_bytes) {
      // With a limit of 10 and two pieces of 6 bytes, the first goes out whole; for the second
      // allowed is 10 - 6 = 4, so 4 bytes are sent and the connection closes. The min keeps the
      // unsigned subtraction from wrapping. A piece that exactly reaches the limit closes too.
      const std::size_t allowed =
          *reply.close_after_bytes - std::min(*reply.close_after_bytes, framed_written);
      if (framed.size() >= allowed) {
        write(framed.substr(0, allowed));
        close();
        return false;
      }
    }
    framed_written += framed.size();
    return write(framed);
  };
  // Without a stall_release this waits for the client to leave, which is not done, so the reply
  // ends there.
  auto stall = [&] {
    const WaitResult result =
        reply.stall_release ? wait_for(*reply.stall_release) : wait_until_client_gone();
    return result == WaitResult::done;
  };

  for (std::size_t i = 0; i < reply.body.size(); ++i) {
    // A value of 0 stalls after the head and before the first part.
    if (reply.stall_after_parts == i && !stall()) return;
    if (i > 0 && reply.delay_between_parts.count() > 0 &&
        sleep_for(reply.delay_between_parts) != WaitResult::done) {
      return;
    }
    const std::string& part = reply.body[i];
    if (reply.chunked) {
      // Empty parts are skipped, since their frame would end the body too soon.
      if (!part.empty() && !put(chunk_frame(part))) return;
    } else if (!put(part)) {
      return;
    }
  }
  // The loop cannot reach this index. The stall comes before the closing chunk, so a chunked body
  // is still unfinished while it lasts.
  if (reply.stall_after_parts == reply.body.size() && !stall()) return;
  // Sent through put(), so the byte limit can cut off the closing chunk as well.
  if (reply.chunked) put("0\r\n\r\n");
}

// --- FakeHttpServer ---

std::expected<std::unique_ptr<FakeHttpServer>, std::string> FakeHttpServer::start(
    FakeServerOptions options) {
  // On an early error return the unique_ptr destroys the server, whose destructor closes whatever
  // was opened.
  std::unique_ptr<FakeHttpServer> server(new FakeHttpServer());
  server->listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (server->listen_fd_ < 0)
    return std::unexpected(std::string("socket: ") + std::strerror(errno));
  const int yes = 1;
  ::setsockopt(server->listen_fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(options.port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(server->listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return std::unexpected(std::string("bind: ") + std::strerror(errno));
  }
  if (::listen(server->listen_fd_, 128) != 0) {
    return std::unexpected(std::string("listen: ") + std::strerror(errno));
  }
  // With port 0 the kernel chooses a free port, so the real number has to be read back.
  socklen_t size = sizeof address;
  ::getsockname(server->listen_fd_, reinterpret_cast<sockaddr*>(&address), &size);
  server->port_ = ntohs(address.sin_port);
  // Must exist before the accept thread starts, because that thread polls it.
  server->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (server->stop_fd_ < 0) return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  // The raw pointer stays good when the unique_ptr is moved to the caller, and the destructor
  // joins the thread before the object goes.
  server->accept_thread_ = std::thread([raw = server.get()] { raw->accept_loop(); });
  return server;
}

FakeHttpServer::~FakeHttpServer() {
  // Joins the threads before the descriptors close; otherwise one might poll a number that already
  // belongs to another file.
  stop();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeHttpServer::url(std::string_view path) const {
  return base_url() + std::string(path);
}

void FakeHttpServer::stop() {
  // Only the first call does the work. It must not come from a handler, because it would then join
  // the very thread it runs on.
  if (stopping_.exchange(true)) return;
  if (stop_fd_ >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(stop_fd_, &one, sizeof one);
  }
  if (accept_thread_.joinable()) accept_thread_.join();
  // The accept thread has ended, so nobody adds connections any more.
  for (auto& connection : connections_) {
    if (connection.thread.joinable()) connection.thread.join();
  }
  connections_.clear();
}

void FakeHttpServer::accept_loop() {
  while (true) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    if (fds[1].revents != 0) return;
    // Also reached after an interrupted poll, where both revents are still 0.
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      // Out of descriptors: the listener stays readable, so do not spin on it.
      if (errno == EMFILE || errno == ENFILE)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      // The client may have gone between poll and accept; that is no reason to end the loop.
      continue;
    }
    reap_finished_connections();
    // The thread keeps this reference, so the element must stay in place while others are added or
    // erased. The list needs no lock: only the accept thread touches it until stop() has joined
    // that thread.
    Connection& connection = connections_.emplace_back();
    connection.thread = std::thread([this, fd, &connection] {
      serve(fd);
      // Set as the thread's last step, so joining a thread marked done hardly waits.
      connection.done.store(true);
    });
  }
}

// Runs when a new connection is accepted, so finished threads stay until the next one or until
// stop().
void FakeHttpServer::reap_finished_connections() {
  for (auto it = connections_.begin(); it != connections_.end();) {
    if (it->done.load()) {
      it->thread.join();
      it = connections_.erase(it);
    } else {
      ++it;
    }
  }
}

// Serves one request and then closes; bytes sent after that request are not parsed.
void FakeHttpServer::serve(int fd) {
  RequestReader reader(fd, stop_fd_);
  std::optional<RecordedRequest> request = reader.read();
  if (!request) {
    if (reader.malformed()) {
      // A malformed request gets a plain 400 but is not recorded, and it uses up no queued reply.
      Exchange refusal(fd, stop_fd_, RecordedRequest{});
      refusal.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
      refusal.close();
    } else {
      ::close(fd);
    }
    return;
  }
  // The request counts as seen only with its reply chosen: a test that waits for
  // it and then queues the next reply must not have that reply go to it, however
  // late this thread runs.
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(*request);
    handler = pick_handler(*request);
  }
  requests_changed_.notify_all();

  // The lock is released by now, so a handler that stalls holds up neither other connections nor
  // the test's own calls.
  Exchange exchange(fd, stop_fd_, std::move(*request));
  try {
    handler(exchange);
  } catch (...) {
    // A failing handler ends its connection; nothing may leave this thread.
  }
  // A handler that called close() or reset() has left fd_ at -1, and there is nothing more to end.
  if (exchange.fd_ >= 0) {
    ::shutdown(exchange.fd_, SHUT_WR);
    exchange.close();
  }
}

// The caller must hold mutex_. The order is: queued for this route, queued for any request,
// standing for this route, fallback, then an empty 404. The query is not part of the key: "/a?x=1"
// finds the route "/a".
Handler FakeHttpServer::pick_handler(const RecordedRequest& request) {
  const auto route = routes_.find({request.method, request.path()});
  if (route != routes_.end() && !route->second.once.empty()) {
    Handler handler = std::move(route->second.once.front());
    route->second.once.pop_front();
    return handler;
  }
  if (!any_once_.empty()) {
    Handler handler = std::move(any_once_.front());
    any_once_.pop_front();
    return handler;
  }
  // A route made by enqueue() alone has an empty standing handler and falls through. The handler
  // is returned as a copy, so it stays in place for later requests.
  if (route != routes_.end() && route->second.standing) return route->second.standing;
  if (fallback_) return fallback_;
  return [](Exchange& exchange) { exchange.reply(Reply::text(404, "")); };
}

namespace {
// The handler owns its Reply, so it can run many times and outlive the caller's object.
Handler handler_of(Reply reply) {
  return [reply = std::move(reply)](Exchange& exchange) { exchange.reply(reply); };
}
}  // namespace

void FakeHttpServer::on(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  // Replaces an earlier standing handler; replies already queued for the route stay and go first.
  routes_[{std::move(method), std::move(path)}].standing = std::move(handler);
}

void FakeHttpServer::on(std::string method, std::string path, Reply reply) {
  on(std::move(method), std::move(path), handler_of(std::move(reply)));
}

void FakeHttpServer::enqueue(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  // Queued handlers are used once each, in the order they were added.
  routes_[{std::move(method), std::move(path)}].once.push_back(std::move(handler));
}

void FakeHttpServer::enqueue(std::string method, std::string path, Reply reply) {
  enqueue(std::move(method), std::move(path), handler_of(std::move(reply)));
}

void FakeHttpServer::enqueue(Handler handler) {
  std::lock_guard lock(mutex_);
  any_once_.push_back(std::move(handler));
}

void FakeHttpServer::enqueue(Reply reply) { enqueue(handler_of(std::move(reply))); }

void FakeHttpServer::set_fallback(Handler handler) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(handler);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
  std::lock_guard lock(mutex_);
  // A copy made under the lock, so the caller can read it while more requests arrive.
  return requests_;
}

std::size_t FakeHttpServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

// Counts from the server's start, not from this call, so requests already recorded satisfy it at
// once. True means that their handlers were chosen, not that the replies have been sent; false
// means the time ran out.
bool FakeHttpServer::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return requests_changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

}  // namespace kivo::fake
