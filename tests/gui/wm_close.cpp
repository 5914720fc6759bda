// wm_close <window title>: sends WM_DELETE_WINDOW to every top-level window with that exact title on $DISPLAY, as a
// window manager does when the user closes a window. Exits 1 when no window has the title.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

void collect(Display* d, Window w, const char* title, std::vector<Window>& out) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    if (std::strcmp(name, title) == 0) out.push_back(w);
    XFree(name);
  }
  Window root = 0;
  Window parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  if (XQueryTree(d, w, &root, &parent, &children, &n)) {
    for (unsigned int i = 0; i < n; ++i) collect(d, children[i], title, out);
    if (children) XFree(children);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: wm_close <window title>\n");
    return 2;
  }
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) {
    std::fprintf(stderr, "wm_close: cannot open display\n");
    return 2;
  }
  std::vector<Window> found;
  collect(d, DefaultRootWindow(d), argv[1], found);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom del = XInternAtom(d, "WM_DELETE_WINDOW", False);
  for (Window w : found) {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = protocols;
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(del);
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
  }
  XSync(d, False);
  XCloseDisplay(d);
  return found.empty() ? 1 : 0;
}
