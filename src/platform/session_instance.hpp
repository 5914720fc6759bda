#pragma once
// One application per user session. The running application owns a unique name on the D-Bus session bus (the
// desktop's own mechanism, as GApplication does) and answers org.freedesktop.Application.Activate on the name's
// object path. A later start finds the name taken, asks its owner to show itself and ends; a process on another
// session bus is another user's. An owner that is ending (it waits for its last work with its windows gone)
// answers so, with how long it may still take, on a thread of its own whatever its main loop does; a later
// start then waits for it to leave the bus and takes the name.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "livecore/clock.hpp"

namespace orvek::platform {

// The object path of a bus name, as GApplication makes it: "/" and the name with its dots as slashes.
std::string object_path_of(std::string_view bus_name);

class SessionInstance;

// The error an ending owner answers with; its message is "ending within <milliseconds> ms".
std::string ending_error_name(std::string_view bus_name);

// The longest an ending application may still take: its engine's drain after the stop (10 s at most), then its
// wait for the meeting ends (12 s). A later start believes what an owner answers up to this; a larger, negative
// or unreadable time is taken as this.
inline constexpr std::chrono::milliseconds kEndingAtMost = std::chrono::seconds(10) + std::chrono::seconds(12);

struct InstanceClaim {
  enum class Outcome {
    Owner,       // this process owns the name; `instance` holds it
    HandedOver,  // the name's owner has shown itself; this process ends
    Unchecked,   // no session bus, or the name cannot be owned: the process runs without the check
    Failed,      // the name is taken but its owner did not take the hand-over
  };
  Outcome outcome = Outcome::Unchecked;
  std::unique_ptr<SessionInstance> instance;  // Owner only
  std::string detail;                         // Unchecked and Failed: why
  std::chrono::milliseconds waited{0};        // how long this start waited for an ending owner to leave
};

struct ClaimOptions {
  std::string bus_address;  // empty: the user's session bus
  // How long the owner may take to answer the hand-over.
  std::chrono::milliseconds answer_wait{25000};
  // How much longer than an ending owner says it may take (`kEndingAtMost` at most) this start waits for it to
  // leave the bus (its clean-up after the wait: analytics, the history file, the log).
  std::chrono::milliseconds ending_margin{15000};
  // Told, before this start waits for an ending owner, the longest it will wait.
  std::function<void(std::chrono::milliseconds)> on_ending_wait;
  // What the wait for an ending owner is measured on.
  std::shared_ptr<livecore::Clock> clock = livecore::system_clock();
};

// Claims `bus_name`, or hands over to its owner. A hand-over that meets an owner on its way out (it leaves the bus
// or stops answering before the answer) claims again; a few tries in all. An owner that answers that it is ending
// is waited for (what it said, at most `kEndingAtMost`, plus `ending_margin`), and the name claimed once it has
// left. What the bus or the owner said reaches `detail` quoted as outside text. The owner made here shows itself
// on the thread whose default main context runs the loop: call it there.
InstanceClaim claim_instance(std::string_view bus_name, const ClaimOptions& options = {});

class SessionInstance {
 public:
  ~SessionInstance();
  SessionInstance(const SessionInstance&) = delete;
  SessionInstance& operator=(const SessionInstance&) = delete;

  // Called on the main context each time a later start asks for the application; an ask that came before the
  // handler is handed on to it when it is set.
  void set_activate_handler(std::function<void()> handler);
  // Asked on the instance's own thread, before the main context, for each later start: none while the
  // application runs, or, once it is ending, how long it may still take. An ending application is not shown: the
  // later start is told to wait. It must not wait for the main loop.
  void set_ending_probe(std::function<std::optional<std::chrono::milliseconds>()> probe);

  // Gives the name up (waiting for the bus to confirm) and stops answering: a start after this owns the name.
  // Called again, or by the destructor, it does nothing more.
  void release();

  struct Impl;

 private:
  friend InstanceClaim claim_instance(std::string_view, const ClaimOptions&);
  explicit SessionInstance(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace orvek::platform
