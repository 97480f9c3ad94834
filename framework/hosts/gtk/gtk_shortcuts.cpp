// Global shortcuts as X11 key grabs on the root window. The grab is made
// with every combination of CapsLock and NumLock, which X counts as
// modifiers; the X server's autorepeat is made detectable so a held key
// gives one press and, at the end, one release. The grabs are made on
// GDK's own connection, where an X error that no GDK trap catches ends the
// process: every request here is made inside one.

#include "base/diag.hpp"
#include "framework/hosts/gtk/gtk_parts.hpp"
#include "platform/hotkey_parse.hpp"

#include <fmt/format.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace fw::gtk {

namespace hk = platform::hotkey;

// Letters, digits, F-keys and keypad digits are mapped by their offset from the first key of their
// range, so each range must be contiguous and in order in the Key enum, as the keysym ranges are
// in X. For example, K::C is two past K::A and gives XK_a + 2, which is XK_c. Letters map to the
// lowercase keysym; Shift comes only from the modifiers.
unsigned long keysym_of(uint32_t key) {
  using K = hk::Key;
  const auto k = static_cast<K>(key);
  auto in = [&](K first, K last) { return key >= uint32_t(first) && key <= uint32_t(last); };
  auto offset = [&](K first) { return key - uint32_t(first); };
  if (in(K::A, K::Z)) return XK_a + offset(K::A);
  if (in(K::Digit0, K::Digit9)) return XK_0 + offset(K::Digit0);
  if (in(K::F1, K::F24)) return XK_F1 + offset(K::F1);
  if (in(K::Numpad0, K::Numpad9)) return XK_KP_0 + offset(K::Numpad0);
  // The remaining keys are listed one by one. Any key not listed gives 0, which add reports as a
  // key that is not on this keyboard.
  switch (k) {
    case K::Space: return XK_space;
    case K::Enter: return XK_Return;
    case K::Tab: return XK_Tab;
    case K::Escape: return XK_Escape;
    case K::Backspace: return XK_BackSpace;
    case K::Delete: return XK_Delete;
    case K::Insert: return XK_Insert;
    case K::Home: return XK_Home;
    case K::End: return XK_End;
    case K::PageUp: return XK_Prior;
    case K::PageDown: return XK_Next;
    case K::ArrowUp: return XK_Up;
    case K::ArrowDown: return XK_Down;
    case K::ArrowLeft: return XK_Left;
    case K::ArrowRight: return XK_Right;
    case K::Backquote: return XK_grave;
    case K::Minus: return XK_minus;
    case K::Equal: return XK_equal;
    case K::BracketLeft: return XK_bracketleft;
    case K::BracketRight: return XK_bracketright;
    case K::Backslash: return XK_backslash;
    case K::Semicolon: return XK_semicolon;
    case K::Quote: return XK_apostrophe;
    case K::Comma: return XK_comma;
    case K::Period: return XK_period;
    case K::Slash: return XK_slash;
    case K::NumpadAdd: return XK_KP_Add;
    case K::NumpadSubtract: return XK_KP_Subtract;
    case K::NumpadMultiply: return XK_KP_Multiply;
    case K::NumpadDivide: return XK_KP_Divide;
    case K::NumpadDecimal: return XK_KP_Decimal;
    case K::NumpadEnter: return XK_KP_Enter;
    case K::PrintScreen: return XK_Print;
    case K::ScrollLock: return XK_Scroll_Lock;
    case K::Pause: return XK_Pause;
    case K::CapsLock: return XK_Caps_Lock;
    case K::NumLock: return XK_Num_Lock;
    case K::ContextMenu: return XK_Menu;
    case K::AudioVolumeUp: return XF86XK_AudioRaiseVolume;
    case K::AudioVolumeDown: return XF86XK_AudioLowerVolume;
    case K::AudioVolumeMute: return XF86XK_AudioMute;
    case K::MediaPlayPause: return XF86XK_AudioPlay;
    case K::MediaStop: return XF86XK_AudioStop;
    case K::MediaTrackNext: return XF86XK_AudioNext;
    case K::MediaTrackPrevious: return XF86XK_AudioPrev;
    default: return 0;
  }
}

namespace {

// Maps the parsed modifier bits onto X core masks, with Alt taken as Mod1 and Super as Mod4. For
// example, shift|alt gives ShiftMask|Mod1Mask. Lock bits never appear in the result; the lock
// variants are added separately.
unsigned x_modifiers(uint32_t mods) {
  unsigned out = 0;
  if (mods & hk::modifier::shift) out |= ShiftMask;
  if (mods & hk::modifier::control) out |= ControlMask;  // CmdOrCtrl reads as Control here
  if (mods & hk::modifier::alt) out |= Mod1Mask;
  if (mods & hk::modifier::super) out |= Mod4Mask;
  return out;
}

// CapsLock, NumLock, and both: X delivers a grab only for exact modifiers.
constexpr unsigned kLockVariants[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};
// These bits are cleared from a press's state before it is compared with a grab's mask, so a press
// made with CapsLock or NumLock on still matches.
constexpr unsigned kIgnored = LockMask | Mod2Mask;

// One registered shortcut. The key code is resolved once, in add. mods holds the X mask without
// lock bits. down is true from the reported press until the reported release.
struct Grab {
  ShortcutSpec spec;
  KeyCode code = 0;
  unsigned mods = 0;
  bool down = false;
};

}  // namespace

// A null dpy means no X11 display: add then fails and the destructor does nothing. filtering
// records whether the root-window filter is installed, so it is added once and removed once.
struct Shortcuts::Impl {
  std::function<void(uint32_t, ShortcutState)> sink;
  std::map<uint32_t, Grab> grabs;
  GdkWindow* root = nullptr;
  Display* dpy = nullptr;
  bool filtering = false;

  // Scans the grabs in id order; the first match wins. GDK_FILTER_REMOVE stops GDK from handling
  // the event further, and anything unmatched passes through unchanged.
  static GdkFilterReturn filter(GdkXEvent* xevent, GdkEvent*, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    auto* ev = static_cast<XEvent*>(xevent);
    if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
    const XKeyEvent& key = ev->xkey;
    for (auto& [id, g] : impl->grabs) {
      if (key.keycode != g.code) continue;
      if (ev->type == KeyPress) {
        if ((key.state & ~kIgnored) != g.mods) continue;
        // With detectable autorepeat, a held key sends extra presses but no releases; down
        // swallows those presses. Without it, each repeat arrives as a release and a press, giving
        // a fresh Pressed/Released pair.
        if (g.down) return GDK_FILTER_REMOVE;  // a repeat of the held key
        g.down = true;
        if (impl->sink) impl->sink(id, ShortcutState::Pressed);
        return GDK_FILTER_REMOVE;
      }
      // The release may come with the modifiers already up: match the key.
      if (!g.down) continue;
      g.down = false;
      if (impl->sink) impl->sink(id, ShortcutState::Released);
      return GDK_FILTER_REMOVE;
    }
    return GDK_FILTER_CONTINUE;
  }

  // Releases the same four masks that add grabbed. Callers wrap this in an error trap, because a
  // mask that was never grabbed can raise an error.
  void ungrab(const Grab& g) {
    for (unsigned v : kLockVariants) XUngrabKey(dpy, g.code, g.mods | v, DefaultRootWindow(dpy));
  }
};

// On a GDK display that is not X11, dpy stays null. The autorepeat request is trapped like every
// request on GDK's connection; supported reports whether the server honoured it.
Shortcuts::Shortcuts(std::function<void(uint32_t, ShortcutState)> sink) : impl_(std::make_unique<Impl>()) {
  impl_->sink = std::move(sink);
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return;
  impl_->dpy = GDK_DISPLAY_XDISPLAY(display);
  impl_->root = gdk_get_default_root_window();
  Bool supported = False;
  gdk_x11_display_error_trap_push(display);
  XkbSetDetectableAutoRepeat(impl_->dpy, True, &supported);
  gdk_x11_display_error_trap_pop_ignored(display);
  if (!supported) qv::eprintln("the X server cannot mark key repeats: a held shortcut may repeat");
}

// Ungrabs every remaining key before removing the filter. XFlush sends the ungrabs while the trap
// is still pushed.
Shortcuts::~Shortcuts() {
  if (!impl_->dpy) return;
  // Untrapped, an error on GDK's connection ends the process.
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  for (auto& [_, g] : impl_->grabs) impl_->ungrab(g);
  XFlush(impl_->dpy);
  gdk_x11_display_error_trap_pop_ignored(display);
  if (impl_->filtering) gdk_window_remove_filter(impl_->root, &Impl::filter, impl_.get());
}

// Steps, in order: resolve the key code, grab all four lock variants, sync, and only then install
// the filter and record the grab. An id that is already registered returns success and keeps its
// old spec.
qv::Result<void> Shortcuts::add(uint32_t id, const ShortcutSpec& spec) {
  Impl& impl = *impl_;
  if (!impl.dpy) return qv::fail(fmt::format("failed to register the shortcut {}: global shortcuts need an X11 display", spec.text));
  if (impl.grabs.contains(id)) return {};
  const unsigned long sym = keysym_of(spec.key);
  const KeyCode code = sym ? XKeysymToKeycode(impl.dpy, KeySym(sym)) : 0;
  if (!code)
    return qv::fail(fmt::format("failed to register the shortcut {}: the key is not on this keyboard", spec.text));
  Grab g{spec, code, x_modifiers(spec.modifiers), false};
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  for (unsigned v : kLockVariants)
    XGrabKey(impl.dpy, code, g.mods | v, DefaultRootWindow(impl.dpy), False, GrabModeAsync, GrabModeAsync);
  // XGrabKey is asynchronous. Without this round trip, an error would arrive after the trap is
  // popped and end the process.
  XSync(impl.dpy, False);
  // A failure of any variant undoes all four variants. BadAccess is the error X gives when another
  // client already holds that key and mask.
  if (int error = gdk_x11_display_error_trap_pop(display); error != 0) {
    // Undo the variants that did succeed, so nothing half-grabbed remains.
    gdk_x11_display_error_trap_push(display);
    impl.ungrab(g);
    XSync(impl.dpy, False);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (error == BadAccess)
      return qv::fail(fmt::format("failed to register the shortcut {}: another application holds it", spec.text));
    return qv::fail(fmt::format("failed to register the shortcut {}: X error {}", spec.text, error));
  }
  // The filter receives &impl, which lives until the destructor removes the filter.
  if (!impl.filtering) {
    gdk_window_add_filter(impl.root, &Impl::filter, &impl);
    impl.filtering = true;
  }
  impl.grabs[id] = g;
  return {};
}

// An unknown id is ignored. The sync keeps any ungrab error inside the trap before the grab is
// forgotten.
void Shortcuts::remove(uint32_t id) {
  Impl& impl = *impl_;
  auto it = impl.grabs.find(id);
  if (it == impl.grabs.end()) return;
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  impl.ungrab(it->second);
  XSync(impl.dpy, False);
  gdk_x11_display_error_trap_pop_ignored(display);
  impl.grabs.erase(it);
}

}  // namespace fw::gtk
