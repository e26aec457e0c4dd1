// Messages to the service manager that started the program, in its notification protocol:
// "READY=1", "STATUS=...", "STOPPING=1", "WATCHDOG=1". Each message is one datagram on the Unix
// datagram socket that NOTIFY_SOCKET names (a path, or an abstract address when it starts with
// '@'). Without NOTIFY_SOCKET nothing is opened and every send does nothing.
//
// A send never waits: a message the socket does not take at once is dropped, so the service
// manager can never hold up the connection or the shutdown.
//
// openNotify() runs once, before any thread that sends exists; after it every function is
// thread-safe. The socket stays open for the life of the process.
#pragma once

#include <chrono>
#include <string_view>

namespace notify {

// Reads NOTIFY_SOCKET, WATCHDOG_USEC and WATCHDOG_PID and opens the socket.
void openNotify();

// True when there is a service manager to tell: NOTIFY_SOCKET named a socket that could be opened.
bool active();

// Sends one message, such as "READY=1"; nothing without a socket.
void send(std::string_view message);

// How often the watchdog wants "WATCHDOG=1": half of WATCHDOG_USEC when the service manager runs
// a watchdog on this process (a socket, a positive decimal WATCHDOG_USEC and WATCHDOG_PID unset or
// this process's id); else zero.
std::chrono::microseconds watchdogInterval();

}  // namespace notify
