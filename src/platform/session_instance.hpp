#pragma once
// One application per user session. The running application owns a unique name on the D-Bus session bus (the
// desktop's own mechanism, as GApplication does) and answers org.freedesktop.Application.Activate on the name's
// object path. A later start finds the name taken, asks its owner to show itself and ends; a process on another
// session bus is another user's.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace orvek::platform {

// The object path of a bus name, as GApplication makes it: "/" and the name with its dots as slashes.
std::string object_path_of(std::string_view bus_name);

class SessionInstance;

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
};

struct ClaimOptions {
  std::string bus_address;  // empty: the user's session bus
  // How long the owner may take to answer the hand-over.
  std::chrono::milliseconds answer_wait{25000};
};

// Claims `bus_name`, or hands over to its owner. A hand-over that meets an owner on its way out (it leaves the bus
// or stops answering before the answer) claims again; a few tries in all. Call on the thread whose default main
// context runs the loop: the owner answers there.
InstanceClaim claim_instance(std::string_view bus_name, const ClaimOptions& options = {});

class SessionInstance {
 public:
  ~SessionInstance();
  SessionInstance(const SessionInstance&) = delete;
  SessionInstance& operator=(const SessionInstance&) = delete;

  // Called on the main context each time a later start asks for the application; an ask that came before the
  // handler is handed on to it when it is set.
  void set_activate_handler(std::function<void()> handler);

  // Gives the name up (waiting for the bus to confirm) and stops answering: a start after this owns the name.
  // Called again, or by the destructor, it does nothing more.
  void release();

  struct Impl;

 private:
  friend InstanceClaim claim_instance(std::string_view, const ClaimOptions&);
  explicit SessionInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvek::platform
