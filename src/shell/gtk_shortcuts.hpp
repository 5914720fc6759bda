#pragma once
// Global shortcuts as key grabs on the X root window. Each shortcut is grabbed with and without Num Lock and
// Caps Lock, so those locks do not hide it. A grab another program already holds is logged with its key and the
// other shortcuts still work. Main thread only; the handler is called on the main thread for presses and
// releases.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "src/shell/shell.hpp"

namespace orvek::shell {

// The X keysym of a shortcut key code; none for a code outside the table.
std::optional<unsigned long> shortcut_keysym(std::uint32_t key);
// "Super+Alt+S" for logs.
std::string shortcut_text(const Shortcut& shortcut);

class X11Shortcuts {
 public:
  X11Shortcuts(std::vector<Shortcut> shortcuts, ShortcutHandler handler);
  ~X11Shortcuts();
  X11Shortcuts(const X11Shortcuts&) = delete;
  X11Shortcuts& operator=(const X11Shortcuts&) = delete;

  // The shortcuts whose grab succeeded.
  [[nodiscard]] const std::vector<Shortcut>& grabbed() const { return grabbed_; }

  struct Grab {
    Shortcut shortcut;
    int keycode = 0;
    unsigned int modifiers = 0;  // X modifier mask
  };

 private:
  ShortcutHandler handler_;
  std::vector<Shortcut> grabbed_;
  std::vector<Grab> grabs_;
  unsigned int lock_masks_[4] = {0, 0, 0, 0};
  bool filtering_ = false;

  static int filter(void* xevent, void* event, void* data);
};

}  // namespace orvek::shell
