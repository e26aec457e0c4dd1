#include "real_broker.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

namespace fixture {
namespace {

constexpr const char* kBroker = "/usr/sbin/mosquitto";
constexpr const char* kPasswordTool = "/usr/bin/mosquitto_passwd";
constexpr milliseconds kStartTimeout{10000};
constexpr milliseconds kStopTimeout{10000};
constexpr const char* kDatabaseFile = "mosquitto.db";
constexpr int kReceiveMaximum = 1000;

}  // namespace

bool acceptsConnections(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

namespace {

std::string joinLog(const std::vector<std::string>& log) {
  std::string out;
  for (const auto& l : log) out += "  " + l + "\n";
  return out;
}

}  // namespace

bool RealBroker::available() { return ::access(kBroker, X_OK) == 0 && ::access(kPasswordTool, X_OK) == 0; }

RealBroker::RealBroker(std::string user, std::string password, std::uint16_t port,
                       const std::vector<std::string>& extraConfig, Storage storage)
    : port_(port), storage_(storage) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "backend-broker-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed";
    return;
  }
  dir_ = tmpl;
  {
    std::ofstream conf(dir_ + "/mosquitto.conf");
    conf << "per_listener_settings false\n"
         << "listener " << port_ << " 127.0.0.1\n"
         << "protocol mqtt\n"
         << "allow_anonymous false\n"
         << "password_file " << dir_ << "/passwd\n"
         << "log_dest stderr\n"
         << "log_type all\n"
         << "connection_messages true\n";
    // Started as root it would drop to its own user, which cannot read our 0600 files.
    if (::geteuid() == 0) conf << "user root\n";
    if (storage_ == Storage::persistent) {
      // Saved on the way out and loaded at start only; no autosave in between, so a save is
      // always the one of a stop. Queues without a maximum: no message dropped for a client
      // that is away or slow, however many it has waiting. A wide window (its Receive Maximum,
      // and its limit of messages in flight to each client) keeps many messages of a publisher
      // in flight at once, and keeps the order of a topic: once its window to a subscriber is
      // full, mosquitto sends later messages ahead of the ones it queued (seen at its default, 20).
      conf << "persistence true\n"
           << "persistence_location " << dir_ << "/\n"
           << "persistence_file " << kDatabaseFile << "\n"
           << "autosave_interval 0\n"
           << "max_queued_messages 0\n"
           << "max_queued_bytes 0\n"
           << "max_inflight_messages " << kReceiveMaximum << "\n"
           << "max_inflight_bytes 0\n";
    } else {
      conf << "persistence false\n";
    }
    for (const auto& line : extraConfig) conf << line << "\n";
  }
  Process tool({.path = kPasswordTool, .args = {"-c", "-b", dir_ + "/passwd", user, password}});
  auto status = tool.waitExit(milliseconds(10000));
  if (!status || *status != ExitStatus::exitCode(0)) {
    ADD_FAILURE() << "mosquitto_passwd failed";
  }
}

RealBroker::~RealBroker() {
  stop();
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

bool RealBroker::start() {
  if (running_) return true;
  running_ = true;
  process_ =
      std::make_unique<Process>(ProcessOptions{.path = kBroker, .args = {"-c", dir_ + "/mosquitto.conf"}});
  if (waitForPort(kStartTimeout)) return true;
  std::vector<std::string> lines = log();
  ADD_FAILURE() << "mosquitto did not come up on 127.0.0.1:" << port_ << "; its log:\n" << joinLog(lines);
  stop();
  return false;
}

bool RealBroker::waitForPort(milliseconds timeout) const {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    if (acceptsConnections(port_)) return true;
    if (process_->waitExit(milliseconds(10))) return false;
  }
  return false;
}

void RealBroker::stop() {
  if (!running_) return;
  thaw();  // a frozen broker would not act on SIGTERM
  process_->signal(SIGTERM);
  if (!process_->waitExit(kStopTimeout)) {
    ADD_FAILURE() << "mosquitto did not stop on SIGTERM";
    process_->signal(SIGKILL);
    (void)process_->waitExit(kStopTimeout);
  } else if (storage_ == Storage::persistent && !process_->waitForLine("Saving in-memory database", {})) {
    ADD_FAILURE() << "mosquitto stopped without saving its database; its log:\n" << joinLog(log());
  }
  running_ = false;
}

std::string RealBroker::databaseFile() const {
  return storage_ == Storage::persistent ? dir_ + "/" + kDatabaseFile : std::string();
}

void RealBroker::freeze() {
  if (running_) process_->signal(SIGSTOP);
}

void RealBroker::thaw() {
  if (running_) process_->signal(SIGCONT);
}

std::vector<std::string> RealBroker::log() const {
  std::vector<std::string> out;
  if (!process_) return out;
  for (const auto& l : process_->lines()) out.push_back(l.text);
  return out;
}

std::vector<Line> RealBroker::logLines() const {
  if (!process_) return {};
  return process_->lines();
}

std::optional<std::string> RealBroker::waitForLog(std::string_view needle, milliseconds timeout,
                                                  std::size_t from) {
  if (!process_) return std::nullopt;
  auto line = process_->waitForLine(needle, timeout, from);
  if (!line) return std::nullopt;
  return line->text;
}

}  // namespace fixture
