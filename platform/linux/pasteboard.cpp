// The desktop clipboard (the CLIPBOARD selection) through GTK. GTK belongs
// to the thread that runs the default main context: a call from any other
// thread is carried there and waited for. Owning the clipboard means
// answering other clients from that loop, so the application's GTK host
// must keep it running; reads from another owner run a nested loop, bounded,
// so an owner that never answers cannot hold the main thread.
//
// A snapshot keeps every target the owner offers (text in each of its
// forms, rich text, images) byte for byte, and putting it back offers the
// same targets again.
#include "platform/pasteboard.hpp"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>

namespace platform::pasteboard {

namespace {

using Clock = std::chrono::steady_clock;

// How long another owner has for one answer, and how long a call from
// another thread waits for the main loop to take it.
constexpr auto kAnswerLimit = std::chrono::seconds(2);
constexpr auto kMainLoopLimit = std::chrono::seconds(10);
// A snapshot larger than this keeps only the targets that fit.
constexpr std::size_t kMaxSnapshotBytes = std::size_t(64) << 20;

constexpr const char* kNoAnswer = "The clipboard's owner did not answer";

// Targets that describe the selection rather than hold its contents.
bool is_meta_target(std::string_view name) {
  static const std::set<std::string_view> meta = {"TARGETS",          "TIMESTAMP",        "MULTIPLE",
                                                   "SAVE_TARGETS",     "DELETE",           "INSERT_PROPERTY",
                                                   "INSERT_SELECTION", "_GTK_TEXT_BUFFER_CONTENTS"};
  return meta.contains(name);
}

// Runs `step` on the thread of the default main context: directly when this
// thread owns it or nobody does, else as a task of the loop that runs it.
template <class R>
qv::Result<R> on_gtk_thread(std::function<qv::Result<R>()> step) {
  GMainContext* ctx = g_main_context_default();
  if (g_main_context_acquire(ctx)) {
    struct Release {
      GMainContext* ctx;
      ~Release() { g_main_context_release(ctx); }
    } release{ctx};
    return step();
  }
  struct Call {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<qv::Result<R>> result;
    std::function<qv::Result<R>()> step;
  };
  auto call = std::make_shared<Call>();
  call->step = std::move(step);
  auto* task = new std::shared_ptr<Call>(call);
  g_main_context_invoke_full(
      ctx, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        auto& c = *static_cast<std::shared_ptr<Call>*>(data);
        auto outcome = c->step();
        {
          std::lock_guard lock(c->mu);
          c->result = std::move(outcome);
        }
        c->cv.notify_all();
        return G_SOURCE_REMOVE;
      },
      task, [](gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); });
  std::unique_lock lock(call->mu);
  if (!call->cv.wait_for(lock, kMainLoopLimit, [&] { return call->result.has_value(); }))
    return qv::fail("The clipboard's main loop did not answer");
  return std::move(*call->result);
}

// One conversion request. Left behind when its answer comes too late; the
// answer then frees it.
struct Pending {
  GMainLoop* loop = nullptr;
  bool done = false;
  bool abandoned = false;
  GtkSelectionData* data = nullptr;
};

void on_received(GtkClipboard*, GtkSelectionData* selection, gpointer user) {
  auto* pending = static_cast<Pending*>(user);
  if (pending->abandoned) {
    delete pending;
    return;
  }
  if (selection != nullptr && gtk_selection_data_get_length(selection) >= 0)
    pending->data = gtk_selection_data_copy(selection);
  pending->done = true;
  g_main_loop_quit(pending->loop);
}

struct SelectionData {
  GtkSelectionData* data = nullptr;
  explicit SelectionData(GtkSelectionData* d) : data(d) {}
  ~SelectionData() {
    if (data) gtk_selection_data_free(data);
  }
  SelectionData(const SelectionData&) = delete;
  SelectionData& operator=(const SelectionData&) = delete;
  SelectionData(SelectionData&& o) noexcept : data(std::exchange(o.data, nullptr)) {}
};

// The owner's answer for `target` (null data: it has none), or a failure
// when it does not answer before `deadline`. Main thread only.
qv::Result<SelectionData> request(GtkClipboard* board, GdkAtom target, Clock::time_point deadline) {
  auto* pending = new Pending;
  pending->loop = g_main_loop_new(nullptr, FALSE);
  gtk_clipboard_request_contents(board, target, on_received, pending);
  if (!pending->done) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    guint timer = g_timeout_add(
        guint(std::max<long long>(left, 1)),
        [](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        },
        pending->loop);
    g_main_loop_run(pending->loop);
    if (pending->done) g_source_remove(timer);
  }
  g_main_loop_unref(pending->loop);
  if (!pending->done) {
    pending->abandoned = true;
    return qv::fail(kNoAnswer);
  }
  SelectionData out(pending->data);
  delete pending;
  return out;
}

std::string atom_name(GdkAtom atom) {
  gchar* name = gdk_atom_name(atom);
  std::string out = name ? name : "";
  g_free(name);
  return out;
}

// An item's type is its target, followed by the data's own type when that
// differs (a TEXT target answered as UTF8_STRING), so that putting it back
// answers exactly as the owner did.
std::string item_type(const std::string& target, GtkSelectionData* data) {
  std::string type = atom_name(gtk_selection_data_get_data_type(data));
  return type == target || type.empty() ? target : target + "\n" + type;
}

std::pair<std::string, std::string> split_type(const std::string& type) {
  auto nl = type.find('\n');
  if (nl == std::string::npos) return {type, type};
  return {type.substr(0, nl), type.substr(nl + 1)};
}

GtkClipboard* clipboard() { return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD); }

qv::Result<std::string> read_text() {
  const auto deadline = Clock::now() + kAnswerLimit;
  for (const char* target : {"UTF8_STRING", "STRING"}) {
    auto answer = request(clipboard(), gdk_atom_intern_static_string(target), deadline);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!answer->data) continue;
    guchar* text = gtk_selection_data_get_text(answer->data);
    if (!text) continue;
    std::string out(reinterpret_cast<const char*>(text));
    g_free(text);
    return out;
  }
  return qv::fail("The clipboard holds no text");
}

qv::Result<Contents> read_contents() {
  const auto deadline = Clock::now() + kAnswerLimit;
  auto listed = request(clipboard(), gdk_atom_intern_static_string("TARGETS"), deadline);
  if (!listed) return std::unexpected(std::move(listed.error()));
  Contents out;
  if (!listed->data) return out;  // no owner, or one that offers nothing
  GdkAtom* atoms = nullptr;
  gint count = 0;
  if (!gtk_selection_data_get_targets(listed->data, &atoms, &count)) return out;
  std::size_t total = 0;
  std::set<std::string> seen;
  for (gint i = 0; i < count; ++i) {
    std::string target = atom_name(atoms[i]);
    if (target.empty() || is_meta_target(target) || !seen.insert(target).second) continue;
    auto answer = request(clipboard(), atoms[i], deadline);
    if (!answer) {
      g_free(atoms);
      return std::unexpected(std::move(answer.error()));
    }
    // Only byte data can be offered back as it came.
    if (!answer->data || gtk_selection_data_get_format(answer->data) != 8) continue;
    gint length = 0;
    const guchar* bytes = gtk_selection_data_get_data_with_length(answer->data, &length);
    if (length < 0 || total + std::size_t(length) > kMaxSnapshotBytes) continue;
    total += std::size_t(length);
    out.push_back(Item{item_type(target, answer->data),
                       std::string(reinterpret_cast<const char*>(bytes), std::size_t(length))});
  }
  g_free(atoms);
  return out;
}

void answer_request(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer user) {
  const auto& contents = *static_cast<const Contents*>(user);
  if (info >= contents.size()) return;
  const auto& item = contents[info];
  auto [target, type] = split_type(item.type);
  gtk_selection_data_set(selection, gdk_atom_intern(type.c_str(), FALSE), 8,
                         reinterpret_cast<const guchar*>(item.data.data()), gint(item.data.size()));
}

void release_contents(GtkClipboard*, gpointer user) { delete static_cast<Contents*>(user); }

qv::Result<void> offer(const Contents& contents) {
  auto* held = new Contents(contents);
  std::vector<std::string> names;
  names.reserve(held->size());
  for (const auto& item : *held) names.push_back(split_type(item.type).first);
  std::vector<GtkTargetEntry> targets;
  for (std::size_t i = 0; i < names.size(); ++i)
    targets.push_back(GtkTargetEntry{names[i].data(), 0, guint(i)});
  if (!gtk_clipboard_set_with_data(clipboard(), targets.data(), guint(targets.size()), answer_request,
                                   release_contents, held)) {
    delete held;
    return qv::fail("The clipboard refused the new contents");
  }
  return {};
}

}  // namespace

struct Pasteboard::Impl {};

Pasteboard::Pasteboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Pasteboard::~Pasteboard() = default;
Pasteboard::Pasteboard(Pasteboard&&) noexcept = default;
Pasteboard& Pasteboard::operator=(Pasteboard&&) noexcept = default;

qv::Result<std::string> Pasteboard::get_text() { return on_gtk_thread<std::string>(read_text); }

qv::Result<void> Pasteboard::set_text(std::string_view text) {
  std::string copy(text);
  return on_gtk_thread<void>([copy]() -> qv::Result<void> {
    gtk_clipboard_set_text(clipboard(), copy.data(), gint(copy.size()));
    return {};
  });
}

qv::Result<Contents> Pasteboard::contents() { return on_gtk_thread<Contents>(read_contents); }

qv::Result<void> Pasteboard::set_contents(const Contents& contents) {
  return on_gtk_thread<void>([contents] { return offer(contents); });
}

qv::Result<Pasteboard> open() {
  // GTK keeps its display and clipboard for the life of the process once it
  // has them, so only the first open needs the main loop: every later copy
  // makes one trip there, not two.
  static std::atomic<bool> reached{false};
  if (reached.load(std::memory_order_acquire)) return Pasteboard(std::make_unique<Pasteboard::Impl>());
  return on_gtk_thread<Pasteboard>([]() -> qv::Result<Pasteboard> {
    // The desktop host has normally set GTK up; without one it is set up
    // here, on the display the environment names.
    if (gdk_display_get_default() == nullptr && !gtk_init_check(nullptr, nullptr))
      return qv::fail("No display to reach the clipboard on");
    if (clipboard() == nullptr) return qv::fail("The clipboard could not be reached");
    reached.store(true, std::memory_order_release);
    return Pasteboard(std::make_unique<Pasteboard::Impl>());
  });
}

}  // namespace platform::pasteboard
