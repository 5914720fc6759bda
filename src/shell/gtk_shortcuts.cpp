/*
 * Grabs key combinations on the X root window and turns their key events into pressed and released
 * calls of one handler. The constructor takes each shortcut from key code to keysym to keycode,
 * tries the grab under four lock states and records it only if all four succeed. An event filter
 * on the root window then compares incoming key events with those records. The destructor takes
 * the filter away before it releases the grabs, using the same stored lock masks. A shortcut that
 * cannot be grabbed is logged and skipped.
 */
#include "src/shell/gtk_shortcuts.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include "livecore/guard.hpp"
#include "livecore/log.hpp"

namespace orvek::shell {

namespace {

constexpr std::string_view kLog = "orvek_desktop_lib::shell";

// One row ties a shortcut code to its keysym and its name in logs. Both lookups below walk this
// table, so a code without a row can be printed but not grabbed.
struct KeyEntry {
  std::uint32_t key;
  KeySym keysym;
  const char* name;
};

// The shortcut key codes and their X keysyms.
constexpr KeyEntry kKeys[] = {
    {kKeyS, XK_s, "S"}, {kKeySpace, XK_space, "Space"}, {kKeyL, XK_l, "L"}, {kKeyP, XK_p, "P"}, {kKeyO, XK_o, "O"},
};

// Bits other than Super and Alt are dropped. Both together give Mod4Mask | Mod1Mask, which is 64 |
// 8 = 72.
unsigned int x_modifiers(std::uint32_t modifiers) {
  unsigned int mask = 0;
  if (modifiers & kModSuper) mask |= Mod4Mask;
  if (modifiers & kModAlt) mask |= Mod1Mask;
  return mask;
}

// The modifier mask Num Lock sets (Mod2 on most layouts).
unsigned int num_lock_mask(Display* display) {
  unsigned int mask = 0;
  const KeyCode num_lock = XKeysymToKeycode(display, XK_Num_Lock);
  XModifierKeymap* map = XGetModifierMapping(display);
  if (map == nullptr) return Mod2Mask;
  for (int m = 0; m < 8; ++m) {
    for (int k = 0; k < map->max_keypermod; ++k) {
      // The map is a flat table of eight rows, one for each modifier bit, with `max_keypermod`
      // slots in a row. With 4 slots, Num Lock at index 16 is in row 4, so the mask is 1 << 4 =
      // 16, which is Mod2Mask. Unused slots hold keycode 0, hence the test that Num Lock has a
      // keycode at all.
      if (num_lock != 0 && map->modifiermap[m * map->max_keypermod + k] == num_lock) mask = 1u << m;
    }
  }
  XFreeModifiermap(map);
  return mask != 0 ? mask : Mod2Mask;
}

}  // namespace

std::optional<unsigned long> shortcut_keysym(std::uint32_t key) {
  for (const auto& k : kKeys) {
    if (k.key == key) return k.keysym;
  }
  return std::nullopt;
}

std::string shortcut_text(const Shortcut& shortcut) {
  std::string s;
  if (shortcut.modifiers & kModSuper) s += "Super+";
  if (shortcut.modifiers & kModAlt) s += "Alt+";
  for (const auto& k : kKeys) {
    if (k.key == shortcut.key) return s + k.name;
  }
  // An unknown code still gives a readable text: Super with a code 7 that has no row becomes
  // "Super+key 7".
  return s + "key " + std::to_string(shortcut.key);
}

X11Shortcuts::X11Shortcuts(std::vector<Shortcut> shortcuts, ShortcutHandler handler) : handler_(std::move(handler)) {
  GdkDisplay* gdk_display = gdk_display_get_default();
  // On another display, such as Wayland, the object stays empty: no grabs and no filter, so the
  // destructor has nothing to undo.
  if (gdk_display == nullptr || !GDK_IS_X11_DISPLAY(gdk_display)) {
    livecore::log::warn(kLog, "global shortcuts unavailable", {{"reason", "not an X11 display"}});
    return;
  }
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  const Window root = DefaultRootWindow(display);
  const unsigned int num = num_lock_mask(display);
  // X matches a grab against the exact modifier state, so each lock state needs its own grab. With
  // Num Lock on Mod2 the four masks are 0, 2, 16 and 18.
  const unsigned int locks[4] = {0, LockMask, num, LockMask | num};
  for (int i = 0; i < 4; ++i) lock_masks_[i] = locks[i];

  for (const auto& s : shortcuts) {
    const auto keysym = shortcut_keysym(s.key);
    // Keycode 0 covers two cases: a code outside the table, and a keysym that no key of the
    // current keyboard produces.
    const int keycode = keysym ? XKeysymToKeycode(display, *keysym) : 0;
    if (keycode == 0) {
      livecore::log::warn(kLog, "shortcut not registered", {{"key", shortcut_text(s)}, {"error", "no such key"}});
      continue;
    }
    const unsigned int mods = x_modifiers(s.modifiers);
    // A refused grab arrives later as an X error, which outside a trap would end the program. The
    // sync brings in the answers to all four grabs before the trap is popped.
    gdk_x11_display_error_trap_push(gdk_display);
    for (unsigned int lock : locks) XGrabKey(display, keycode, mods | lock, root, False, GrabModeAsync, GrabModeAsync);
    XSync(display, False);
    const int error = gdk_x11_display_error_trap_pop(gdk_display);
    if (error != 0) {
      // Release whichever variants did succeed: the shortcut is someone else's.
      gdk_x11_display_error_trap_push(gdk_display);
      for (unsigned int lock : locks) XUngrabKey(display, keycode, mods | lock, root);
      XSync(display, False);
      gdk_x11_display_error_trap_pop_ignored(gdk_display);
      livecore::log::warn(kLog, "shortcut not registered",
                          {{"key", shortcut_text(s)}, {"error", error == BadAccess ? "held by another program"
                                                                                   : "x error " + std::to_string(error)}});
      continue;
    }
    grabs_.push_back({s, keycode, mods});
    grabbed_.push_back(s);
  }
  if (!grabs_.empty()) {
    // The filter gets `this` as its data, so the object has to stay at its address until the
    // destructor removes the filter; copying is deleted.
    gdk_window_add_filter(gdk_get_default_root_window(), reinterpret_cast<GdkFilterFunc>(&X11Shortcuts::filter), this);
    filtering_ = true;
  }
}

X11Shortcuts::~X11Shortcuts() {
  if (filtering_) {
    gdk_window_remove_filter(gdk_get_default_root_window(), reinterpret_cast<GdkFilterFunc>(&X11Shortcuts::filter),
                             this);
  }
  GdkDisplay* gdk_display = gdk_display_get_default();
  if (gdk_display == nullptr || grabs_.empty()) return;
  Display* display = GDK_DISPLAY_XDISPLAY(gdk_display);
  const Window root = DefaultRootWindow(display);
  gdk_x11_display_error_trap_push(gdk_display);
  for (const auto& g : grabs_) {
    for (unsigned int lock : lock_masks_) XUngrabKey(display, g.keycode, g.modifiers | lock, root);
  }
  XSync(display, False);
  gdk_x11_display_error_trap_pop_ignored(gdk_display);
}

int X11Shortcuts::filter(void* xevent, void*, void* data) {
  auto* self = static_cast<X11Shortcuts*>(data);
  auto* ev = static_cast<XEvent*>(xevent);
  if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
  // Drops the lock bits but keeps Shift and Control, so extra held modifiers do not match. Super
  // with Caps Lock and Num Lock on arrives as 64 + 2 + 16 = 82 and is reduced to 64, the recorded
  // mask.
  const unsigned int mods = ev->xkey.state & (Mod1Mask | Mod4Mask | ShiftMask | ControlMask);
  for (const auto& g : self->grabs_) {
    if (g.keycode == static_cast<int>(ev->xkey.keycode) && g.modifiers == mods) {
      if (self->handler_) {
        const auto state = ev->type == KeyPress ? ShortcutState::Pressed : ShortcutState::Released;
        (void)livecore::run_guarded("shortcut", [&] { self->handler_(g.shortcut, state); });
      }
      // A matching event is consumed even when no handler is set, so GDK does not process it
      // further.
      return GDK_FILTER_REMOVE;
    }
  }
  return GDK_FILTER_CONTINUE;
}

}  // namespace orvek::shell
