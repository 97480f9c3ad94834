// X11 has no per-application permission for posting keystrokes or reading
// the selection: the application is always trusted and nothing is shown.
//
// The focused element's selected text is the PRIMARY selection: on X11 the
// text a user selects in any application. It is read over a display
// connection of our own (not the GTK host's), so a read never runs the
// host's loop and never waits longer than its bound.
#include "platform/accessibility.hpp"
#include "platform/linux/accessibility_linux.hpp"
#include "platform/linux/x_connection.hpp"

#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include "base/text.hpp"

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

namespace platform::accessibility {

bool is_process_trusted_with_options(const TrustOptions&) { return true; }

namespace linux_backend {

namespace {

using Clock = std::chrono::steady_clock;

class Reader {
 public:
  qv::Result<std::optional<std::string>> read(std::chrono::milliseconds limit) {
    std::lock_guard lock(mu_);
    if (!connect()) return qv::fail("No X display to read the selection from");
    if (XGetSelectionOwner(dpy_, primary_) == None) return std::optional<std::string>();
    const auto deadline = Clock::now() + limit;
    // The owner's list says which text form it has; an owner without a
    // list is asked for each form in turn.
    std::vector<Atom> forms = {utf8_, XA_STRING};
    auto listed = convert(targets_, deadline);
    if (!listed) return std::unexpected(std::move(listed.error()));
    if (!listed->refused) {
      std::erase_if(forms, [&](Atom a) { return std::find(listed->atoms.begin(), listed->atoms.end(), a) == listed->atoms.end(); });
      if (forms.empty()) return std::optional<std::string>();  // not text
    }
    for (Atom target : forms) {
      auto answer = convert(target, deadline);
      if (!answer) return std::unexpected(std::move(answer.error()));
      if (answer->refused) continue;
      if (answer->too_long) return std::optional<std::string>();
      if (target == XA_STRING) return std::optional<std::string>(qv::latin1_to_utf8(answer->bytes));
      if (!qv::valid_utf8(answer->bytes)) return std::optional<std::string>();
      return std::optional<std::string>(std::move(answer->bytes));
    }
    return std::optional<std::string>();
  }

 private:
  bool connect() {
    if (dpy_) return true;
    connection_ = std::make_unique<x11::Connection>();
    dpy_ = connection_->get();
    if (!dpy_) return false;
    primary_ = XA_PRIMARY;
    utf8_ = XInternAtom(dpy_, "UTF8_STRING", False);
    incr_ = XInternAtom(dpy_, "INCR", False);
    targets_ = XInternAtom(dpy_, "TARGETS", False);
    property_ = XInternAtom(dpy_, "QV_SELECTION", False);
    make_window();
    return true;
  }

  void make_window() {
    window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(dpy_, window_, PropertyChangeMask);
  }

  // An owner that answers after all would answer into a window that is
  // gone, so a late reply can never be taken for the next read's.
  std::unexpected<qv::Error> timed_out() {
    XDestroyWindow(dpy_, window_);
    make_window();
    XSync(dpy_, True);
    return qv::fail("The selection's owner did not answer");
  }

  template <class Pred>
  bool wait_for(XEvent& ev, Clock::time_point deadline, Pred pred) {
    for (;;) {
      while (XPending(dpy_)) {
        XNextEvent(dpy_, &ev);
        if (pred(ev)) return true;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
      ::poll(&p, 1, int(left));
    }
  }

  struct Answer {
    bool refused = false;    // the owner has no such form
    bool too_long = false;
    Atom type = None;
    std::string bytes;       // 8-bit data
    std::vector<Atom> atoms; // 32-bit atom lists (TARGETS)
  };

  // Reads and deletes the property (deleting it is what asks an
  // incremental owner for its next piece).
  Answer get_property() {
    Answer c;
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy_, window_, property_, 0, long(kMaxSelectionBytes / 4 + 1), True, AnyPropertyType,
                           &type, &format, &count, &after, &data) != Success)
      return c;
    c.type = type;
    if (data) {
      if (format == 8) c.bytes.assign(reinterpret_cast<const char*>(data), count);
      if (format == 32 && type == XA_ATOM) {
        const auto* longs = reinterpret_cast<const unsigned long*>(data);  // Xlib hands 32-bit items as longs
        c.atoms.assign(longs, longs + count);
      }
      XFree(data);
    }
    c.too_long = after > 0 || c.bytes.size() > kMaxSelectionBytes;
    return c;
  }

  // Asks the owner for the selection as `target`.
  qv::Result<Answer> convert(Atom target, Clock::time_point deadline) {
    XDeleteProperty(dpy_, window_, property_);
    XConvertSelection(dpy_, primary_, target, property_, window_, CurrentTime);
    XFlush(dpy_);
    XEvent ev;
    if (!wait_for(ev, deadline, [&](const XEvent& e) {
          return e.type == SelectionNotify && e.xselection.requestor == window_ && e.xselection.selection == primary_;
        }))
      return timed_out();
    if (ev.xselection.property == None) return Answer{.refused = true};
    Answer first = get_property();
    if (first.too_long || first.type != incr_) return first;
    Answer all;
    for (;;) {
      if (!wait_for(ev, deadline, [&](const XEvent& e) {
            return e.type == PropertyNotify && e.xproperty.window == window_ && e.xproperty.atom == property_ &&
                   e.xproperty.state == PropertyNewValue;
          }))
        return timed_out();
      Answer piece = get_property();
      if (piece.bytes.empty()) return all;
      all.type = piece.type;
      if (piece.too_long || all.bytes.size() + piece.bytes.size() > kMaxSelectionBytes) {
        // The owner stops once nobody asks for more; our window goes with it.
        XDestroyWindow(dpy_, window_);
        make_window();
        return Answer{.too_long = true};
      }
      all.bytes += piece.bytes;
    }
  }

  std::mutex mu_;
  // Errors tolerated (x_connection.hpp): a peer may destroy our request
  // window or the property we are about to read.
  std::unique_ptr<x11::Connection> connection_;
  Display* dpy_ = nullptr;
  Window window_ = 0;
  Atom primary_ = None, utf8_ = None, incr_ = None, targets_ = None, property_ = None;
};

Reader& reader() {
  static Reader r;
  return r;
}

}  // namespace

qv::Result<std::optional<std::string>> read_primary(std::chrono::milliseconds limit) {
  return reader().read(limit);
}

}  // namespace linux_backend

namespace linux_backend {

qv::Result<std::string> focused_selected_text() {
  // A selection in one of our own windows is not another application's, and
  // its owner is this very thread, which could not answer while it waits.
  if (gdk_display_get_default() != nullptr && gdk_selection_owner_get(GDK_SELECTION_PRIMARY) != nullptr)
    return std::string();
  auto read = read_primary(std::chrono::seconds(1));
  if (!read) return std::unexpected(std::move(read.error()));
  // No owner, or an owner without text we may take (none at all, too long,
  // not the UTF-8 it claims): the element has no text selected, as a text
  // field with an empty selection answers. That is a selection read, not a
  // failed read: a reader rejects it like any text it does not take.
  return std::move(*read).value_or(std::string());
}

}  // namespace linux_backend

// X11 has no element tree to walk: the system-wide element's focused element
// stands for "whatever has the focus", and its selected text is PRIMARY.
struct ElementRef {
  bool system_wide;
};

Element create_system_wide() { return std::make_shared<const ElementRef>(ElementRef{true}); }

std::expected<AttributeValue, AxError> copy_attribute_value(const Element& element, std::string_view attribute) {
  if (!element) return std::unexpected(AxError::InvalidElement);
  if (element->system_wide) {
    if (attribute != kFocusedUIElementAttribute) return std::unexpected(AxError::AttributeUnsupported);
    return AttributeValue(std::make_shared<const ElementRef>(ElementRef{false}));
  }
  if (attribute != kSelectedTextAttribute) return std::unexpected(AxError::AttributeUnsupported);
  auto text = linux_backend::focused_selected_text();
  if (!text) return std::unexpected(AxError::CannotComplete);  // no display, or the owner did not answer
  return AttributeValue(std::move(*text));
}

}  // namespace platform::accessibility
