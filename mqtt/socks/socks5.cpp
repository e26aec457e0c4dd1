#include "mqtt/socks/socks5.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <string>

namespace mqtt::socks {
namespace {

constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kMethodNone = 0x00;
constexpr std::uint8_t kMethodUserPass = 0x02;
constexpr std::uint8_t kNoAcceptableMethods = 0xff;
// The user name and password exchange carries its own version number, 1, not the 5 of the other
// messages.
constexpr std::uint8_t kAuthVersion = 0x01;
constexpr std::uint8_t kCmdConnect = 0x01;
constexpr std::uint8_t kAtypIpv4 = 0x01;
constexpr std::uint8_t kAtypName = 0x03;
constexpr std::uint8_t kAtypIpv6 = 0x04;

struct ReplyCode {
  std::uint8_t code;
  const char* text;
};
constexpr ReplyCode kReplyCodes[] = {
    {0x01, "general SOCKS server failure"}, {0x02, "connection not allowed by ruleset"},
    {0x03, "network unreachable"},          {0x04, "host unreachable"},
    {0x05, "connection refused"},           {0x06, "TTL expired"},
    {0x07, "command not supported"},        {0x08, "address type not supported"},
};

base::Error versionError(std::uint8_t version) {
  return base::Error("unexpected protocol version " + std::to_string(version));
}

// The error of a read or write that ctx ended: the cancellation itself, or the socket's own
// i/o timeout when the deadline passed.
base::Error ioError(const base::Error& err, std::string_view op, int fd, std::string_view addresses) {
  if (err.is(base::deadlineExceeded())) return base::socketTimeout(op, fd, addresses);
  return err;
}

// One exchange on the socket, with errors in the negotiation's terms.
class Channel {
 public:
  Channel(int fd, const base::Waiter& waiter)
      : fd_(fd), waiter_(waiter), addresses_(base::socketAddresses(fd)) {}

  [[nodiscard]] base::Error write(std::span<const std::uint8_t> bytes) {
    return ioError(base::writeAll(fd_, bytes, waiter_, addresses_), "write", fd_, addresses_);
  }
  [[nodiscard]] base::Error read(std::span<std::uint8_t> bytes) {
    return ioError(base::readFull(fd_, bytes, waiter_, addresses_), "read", fd_, addresses_);
  }

 private:
  // Borrowed: the descriptor stays with connect()'s Fd, and the waiter must outlive the Channel.
  int fd_;
  const base::Waiter& waiter_;
  const std::string addresses_;  // taken while the proxy connection is whole
};

}  // namespace

Negotiation::Negotiation(const ProxySettings& proxy, std::string_view brokerHost, std::uint16_t brokerPort)
    : proxy_(proxy), brokerHost_(brokerHost), brokerPort_(brokerPort) {
  queue(greeting(proxy.username.has_value()));
}

// Replaces the buffer outright. Nothing unsent is lost, because wanted() is 0 until the previous
// message has been written, so no answer can arrive to trigger the next one.
void Negotiation::queue(Bytes bytes) {
  out_ = std::move(bytes);
  outStart_ = 0;
}

void Negotiation::written(std::size_t count) { outStart_ = std::min(out_.size(), outStart_ + count); }

// The exact number of bytes still missing, 0 while output is pending or after the end. Reading no
// more than this matters: whatever follows the proxy's reply on the socket belongs to the broker's
// stream.
std::size_t Negotiation::wanted() const {
  if (!output().empty() || step_ == Step::kDone || step_ == Step::kFailed) return 0;
  return need_ - in_.size();
}

base::Error Negotiation::fail(base::Error e) {
  step_ = Step::kFailed;
  error_ = e;
  return e;
}

// Answers may come in fragments, which collect in in_ until need_ is reached. An earlier error is
// returned again without looking at the bytes.
base::Error Negotiation::feed(std::span<const std::uint8_t> bytes) {
  if (error_) return error_;
  if (bytes.size() > wanted()) return fail(base::Error("more bytes than the negotiation asked for"));
  in_.insert(in_.end(), bytes.begin(), bytes.end());
  if (in_.size() < need_) return {};
  return onAnswer();
}

// A whole answer, or a whole piece of the reply, is in in_.
base::Error Negotiation::onAnswer() {
  const bool withCredentials = proxy_.username.has_value();
  switch (step_) {
    case Step::kMethodSelection: {
      auto [method, err] = parseMethodSelection(in_, withCredentials);
      if (err) return fail(err);
      // Each new message starts from an empty in_, because wanted() subtracts its size: two
      // leftover bytes would make the 4-byte reply header ask for only 2.
      in_.clear();
      if (withCredentials && method == kMethodUserPass) {
        auto [request, authErr] = authRequest(*proxy_.username, proxy_.password.value_or(""));
        if (authErr) return fail(authErr);
        queue(std::move(request));
        step_ = Step::kAuthStatus;
        need_ = 2;
        return {};
      }
      // Also reached with credentials when the proxy picked the method without authentication; the
      // credentials are then not sent.
      return sendRequest();
    }
    case Step::kAuthStatus:
      if (base::Error e = parseAuthStatus(in_)) return fail(e);
      in_.clear();
      return sendRequest();
    case Step::kReply: {
      auto [size, err] = replySize(in_);
      if (err) return fail(err);
      if (size <= in_.size()) {
        step_ = Step::kDone;
      } else {
        // in_ is kept here, since the reply is sized from its start each time. A reply with an
        // 11-byte name raises need_ from 4 to 5, to see the length byte, and then to 18; an IPv4
        // reply goes from 4 to 10.
        need_ = size;
      }
      return {};
    }
    case Step::kDone:
    case Step::kFailed:
      break;
  }
  return error_;
}

base::Error Negotiation::sendRequest() {
  auto [request, err] = connectRequest(brokerHost_, brokerPort_);
  if (err) return fail(err);
  queue(std::move(request));
  step_ = Step::kReply;
  need_ = 4;
  return {};
}

// Layout is version, number of methods, methods. With credentials both methods are offered, and
// the proxy chooses.
Bytes greeting(bool withCredentials) {
  if (withCredentials) return {kVersion, 2, kMethodNone, kMethodUserPass};
  return {kVersion, 1, kMethodNone};
}

std::pair<std::uint8_t, base::Error> parseMethodSelection(std::span<const std::uint8_t> reply,
                                                          bool withCredentials) {
  if (reply.size() != 2) return {0, base::Error("malformed method selection")};
  if (reply[0] != kVersion) return {0, versionError(reply[0])};
  std::uint8_t method = reply[1];
  // Tested before the general method check, so that a refusal gets its own message.
  if (method == kNoAcceptableMethods) return {0, base::Error("no acceptable authentication methods")};
  if (withCredentials && method != kMethodNone && method != kMethodUserPass) {
    return {0, base::Error("unsupported authentication method " + std::to_string(method))};
  }
  return {method, {}};
}

// Both lengths travel in a single byte, hence the limit of 255; an empty password is allowed, an
// empty user name is not. "ab" with "cd" gives 01 02 61 62 02 63 64.
std::pair<Bytes, base::Error> authRequest(std::string_view username, std::string_view password) {
  if (username.empty() || username.size() > 255 || password.size() > 255) {
    return {{}, base::Error("invalid username/password")};
  }
  Bytes out;
  out.reserve(3 + username.size() + password.size());
  out.push_back(kAuthVersion);
  out.push_back(static_cast<std::uint8_t>(username.size()));
  out.insert(out.end(), username.begin(), username.end());
  out.push_back(static_cast<std::uint8_t>(password.size()));
  out.insert(out.end(), password.begin(), password.end());
  return {std::move(out), base::Error()};
}

base::Error parseAuthStatus(std::span<const std::uint8_t> reply) {
  if (reply.size() != 2) return base::Error("malformed authentication status");
  if (reply[0] != kAuthVersion) return base::Error("invalid username/password version");
  if (reply[1] != 0x00) return base::Error("username/password authentication failed");
  return {};
}

std::pair<Bytes, base::Error> connectRequest(std::string_view host, std::uint16_t port) {
  if (port == 0) return {{}, base::Error("port number out of range 0")};
  Bytes out = {kVersion, kCmdConnect, 0x00};
  std::string h(host);
  std::array<std::uint8_t, 16> addr{};
  if (auto v4 = base::parseIpv4(host)) {
    out.push_back(kAtypIpv4);
    out.insert(out.end(), v4->begin(), v4->end());
  } else if (host.size() < 64 && ::inet_pton(AF_INET6, h.c_str(), addr.data()) == 1) {
    static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(std::begin(kMapped), std::end(kMapped), addr.begin())) {
      out.push_back(kAtypIpv4);
      out.insert(out.end(), addr.begin() + 12, addr.end());
    } else {
      out.push_back(kAtypIpv6);
      out.insert(out.end(), addr.begin(), addr.end());
    }
  } else {
    if (host.size() > 255) return {{}, base::Error("FQDN too long")};
    out.push_back(kAtypName);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xff));
  return {std::move(out), base::Error()};
}

std::string replyCodeText(std::uint8_t code) {
  for (const auto& rc : kReplyCodes) {
    if (rc.code == code) return rc.text;
  }
  return "unknown code: " + std::to_string(code);
}

// Gives the total reply size as far as `head` reveals it, so a result larger than head.size()
// means read on and ask again.
std::pair<std::size_t, base::Error> replySize(std::span<const std::uint8_t> head) {
  constexpr std::size_t kHeader = 4, kPort = 2;
  if (head.size() < kHeader) return {kHeader, {}};
  if (head[0] != kVersion) return {0, versionError(head[0])};
  // Checked as soon as the header is in, so a refusal fails without waiting for the address. Code
  // 5 reads "unknown error connection refused".
  if (head[1] != 0x00) return {0, base::Error("unknown error " + replyCodeText(head[1]))};
  if (head[2] != 0x00) return {0, base::Error("non-zero reserved field")};
  switch (head[3]) {
    case kAtypIpv4:
      return {kHeader + 4 + kPort, {}};
    case kAtypIpv6:
      return {kHeader + 16 + kPort, {}};
    case kAtypName:
      if (head.size() < kHeader + 1) return {kHeader + 1, {}};
      // The length byte is followed by that many name bytes and the port, at most 4 + 1 + 255 + 2
      // = 262 bytes in all.
      return {kHeader + 1 + head[kHeader] + kPort, {}};
    default:
      return {0, base::Error("unknown address type " + std::to_string(head[3]))};
  }
}

std::pair<base::Fd, base::Error> connect(const base::Waiter& waiter, const ProxySettings& proxy,
                                         std::string_view brokerHost, std::uint16_t brokerPort,
                                         const base::SocketOptions& options) {
  std::string prefix =
      "socks connect tcp " + proxy.address() + "->" + base::joinHostPort(brokerHost, brokerPort) + ": ";
  auto fail = [&](const base::Error& cause) {
    return std::pair(base::Fd(), base::Error::wrap(prefix, cause));
  };
  // Both port checks come before dialing, so a port that cannot work costs no connection.
  if (!proxy.badPort.empty()) return fail(base::Error("port number out of range " + proxy.badPort));
  if (brokerPort == 0) return fail(base::Error("port number out of range 0"));

  auto [fd, err] = base::dialTcp(waiter, proxy.host, proxy.port, options);
  if (err) return fail(err);
  Channel ch(fd.get(), waiter);
  Negotiation negotiation(proxy, brokerHost, brokerPort);
  Bytes answer;
  while (!negotiation.done()) {
    if (auto out = negotiation.output(); !out.empty()) {
      if (base::Error e = ch.write(out)) return fail(e);
      negotiation.written(out.size());
      continue;
    }
    // Output is empty and the negotiation unfinished here, so wanted() is above 0 and the read
    // blocks for exactly the missing bytes.
    answer.resize(negotiation.wanted());
    if (base::Error e = ch.read(answer)) return fail(e);
    if (base::Error e = negotiation.feed(answer)) return fail(e);
  }
  return {std::move(fd), base::Error()};
}

}  // namespace mqtt::socks
