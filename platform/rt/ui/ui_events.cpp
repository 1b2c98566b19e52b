// The event queue and the poll: callbacks, timers, registered descriptors,
// deferred calls, signals and the sleep policy.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <limits>
#include <mutex>

#include "platform/rt/rt_time.h"
#include "platform/rt/ui/ui_internal.h"

namespace qv {
namespace uiimpl {

const std::vector<std::string>* g_dropped_files = nullptr;

namespace {

struct PollFd {
  int id;
  int fd;
  short events;
  std::function<void(int, short)> fn;
};

struct Loop {
  std::deque<Event> queue;
  int sleep_policy = VAL_SLEEP_SOME;
  // The longer wait of a quiet loop (SetIdleWait); 0 keeps the policy's sleep.
  double idle_wait = 0.0;
  double last_activity = -std::numeric_limits<double>::infinity();
  bool quit_requested = false;
  int quit_code = 0;
  int run_depth = 0;
  bool timers_suspended = false;
  std::vector<PollFd> fds;
  int next_fd_id = 1;
  std::function<void(int)> signal_fn;
  bool signals_installed = false;
  // The next timer tick over all panels, valid while !timers_dirty.
  bool timers_dirty = true;
  double next_timer = std::numeric_limits<double>::infinity();
  // Scratch of the descriptor poll, kept so that an idle poll allocates
  // nothing (a nested poll from a callback uses its own).
  std::vector<pollfd> pfds;
  std::vector<int> ids;
  std::vector<int> view_fds;
  int serving = 0;
  // PostCallWhenNoPopup: calls that wait until no panel is a popup.
  std::vector<std::function<void()>> after_popups;
};

Loop& L() {
  static Loop loop;
  return loop;
}

// The self-pipe: signal handlers and other threads write one byte (the signal
// number, or 0 for a deferred call) to end the poll's sleep; the flag says
// there is something to read, so that an idle poll makes no system call.
int g_wake[2] = {-1, -1};
std::atomic<bool> g_wake_pending{false};
// Signals that came and wait for the program's callback (bit n: signal n),
// and the first of them: from then on the program is ending.
std::atomic<unsigned> g_signals_pending{0};
std::atomic<int> g_termination{0};
// The program itself decided to end (a peer's "Quit"): popups as after a signal.
std::atomic<bool> g_end_requested{false};
std::mutex g_deferred_mutex;
std::vector<std::function<void()>>& Deferred() {
  static std::vector<std::function<void()>> calls;
  return calls;
}

void EnsureWakePipe() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_wake, O_NONBLOCK | O_CLOEXEC) != 0) {
      g_wake[0] = g_wake[1] = -1;
    }
  });
}

void Wake(unsigned char byte) {
  g_wake_pending.store(true);
  if (g_wake[1] >= 0) {
    ssize_t r = ::write(g_wake[1], &byte, 1);
    (void)r;  // a full pipe already wakes the poll
  }
}

// Async-signal-safe: lock-free atomics and a write to the pipe.
void NoteSignal(int signo) {
  g_signals_pending.fetch_or(1u << signo);
  int none = 0;
  g_termination.compare_exchange_strong(none, signo);
  Wake(static_cast<unsigned char>(signo));
}

void QvUiSignalHandler(int signo) {
  int saved = errno;
  if (signo > 0 && signo < 32) NoteSignal(signo);
  errno = saved;
}

// Runs the program's signal callback once for each signal that came since
// the last call. Returns true when it ran.
bool ServeSignals() {
  if (g_signals_pending.load() == 0) return false;
  const unsigned pending = g_signals_pending.exchange(0);
  bool any = false;
  for (int signo = 1; signo < 32; ++signo) {
    if (!(pending & (1u << signo)) || !L().signal_fn) continue;
    std::function<void(int)> fn = L().signal_fn;
    fn(signo);
    any = true;
  }
  return any;
}

// Runs deferred calls and signal callbacks. Returns true when any ran.
bool DrainWakePipe() {
  bool any = false;
  if (!g_wake_pending.exchange(false)) return false;
  if (g_wake[0] >= 0) {
    unsigned char buf[64];
    while (::read(g_wake[0], buf, sizeof buf) > 0) {
    }
  }
  any = ServeSignals();
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard<std::mutex> lock(g_deferred_mutex);
    calls.swap(Deferred());
  }
  for (auto& c : calls) {
    c();
    any = true;
  }
  return any;
}

// Polls the registered descriptors (and the wake pipe) for up to `timeout`
// seconds and runs the callbacks of those that are ready. With
// `descriptors_only` (a popup's modal wait) the wake pipe and the view are
// left to the poll that runs once the popup has closed.
bool ServeFds(double timeout, bool descriptors_only = false) {
  Loop& l = L();
  // The outermost poll uses the loop's scratch; a poll from inside a
  // descriptor's callback its own vectors.
  std::vector<pollfd> own_pfds;
  std::vector<int> own_ids;
  const bool nested = l.serving > 0;
  std::vector<pollfd>& pfds = nested ? own_pfds : l.pfds;
  std::vector<int>& ids = nested ? own_ids : l.ids;
  pfds.clear();
  ids.clear();
  if (g_wake[0] >= 0 && !descriptors_only) {
    pfds.push_back({g_wake[0], POLLIN, 0});
    ids.push_back(0);
  }
  for (const PollFd& f : l.fds) {
    pfds.push_back({f.fd, f.events, 0});
    ids.push_back(f.id);
  }
  if (M().view && timeout > 0 && !descriptors_only) {
    l.view_fds.clear();
    M().view->WakeFds(&l.view_fds);
    for (int fd : l.view_fds) {
      pfds.push_back({fd, POLLIN, 0});
      ids.push_back(-1);
    }
  }
  if (pfds.empty()) {
    if (timeout > 0) {
      timespec ts;
      ts.tv_sec = static_cast<time_t>(timeout);
      ts.tv_nsec = static_cast<long>((timeout - static_cast<double>(ts.tv_sec)) * 1e9);
      ::nanosleep(&ts, nullptr);
    }
    return false;
  }
  timespec ts;
  ts.tv_sec = static_cast<time_t>(timeout);
  ts.tv_nsec = static_cast<long>((timeout - static_cast<double>(ts.tv_sec)) * 1e9);
  int n = ::ppoll(pfds.data(), pfds.size(), &ts, nullptr);
  if (n <= 0) return false;
  bool any = false;
  bool view_ready = false;
  ++l.serving;
  for (size_t i = 0; i < pfds.size(); ++i) {
    if (!pfds[i].revents) continue;
    if (ids[i] < 0) view_ready = true;
    if (ids[i] <= 0) continue;
    // The callback may unregister itself or others: look it up again.
    auto it = std::find_if(l.fds.begin(), l.fds.end(),
                           [&](const PollFd& f) { return f.id == ids[i]; });
    if (it == l.fds.end()) continue;
    std::function<void(int, short)> fn = it->fn;
    fn(pfds[i].fd, pfds[i].revents);
    any = true;
  }
  --l.serving;
  if (view_ready && M().view) M().view->WakeFdReady();
  if (!ids.empty() && ids[0] == 0 && pfds[0].revents) {
    g_wake_pending.store(true);
    any = DrainWakePipe() || any;
  }
  return any || view_ready;
}

// Runs the calls that waited for the popups once none is installed.
bool RunCallsAfterPopups() {
  if (L().after_popups.empty() || !M().popups.empty()) return false;
  std::vector<std::function<void()>> calls;
  calls.swap(L().after_popups);
  for (auto& c : calls) c();
  return true;
}

double NextTimerDue() {
  if (L().timers_suspended) return std::numeric_limits<double>::infinity();
  if (!L().timers_dirty) return L().next_timer;
  double next = std::numeric_limits<double>::infinity();
  for (auto& [h, p] : M().panels)
    for (const UiControl& c : p->controls)
      if (c.kind == CTRL_TIMER && c.enabled) next = std::min(next, c.next_tick);
  L().next_timer = next;
  L().timers_dirty = false;
  return next;
}

bool CheckTimers() {
  if (L().timers_suspended) return false;
  const double now = Timer();
  // Nothing due and nothing changed: no walk over the panels.
  if (!L().timers_dirty && now < L().next_timer) return false;
  bool any = false;
  double next = std::numeric_limits<double>::infinity();
  for (auto& [h, p] : M().panels) {
    for (UiControl& c : p->controls) {
      if (c.kind != CTRL_TIMER || !c.enabled) continue;
      if (c.next_tick <= now) {
        Event ev;
        ev.target = Event::Target::Ctrl;
        ev.event = EVENT_TIMER_TICK;
        ev.panel = h;
        ev.control = c.id;
        L().queue.push_back(std::move(ev));
        // Keep the rhythm; after a long stall tick once and start again from now.
        c.next_tick += c.interval;
        if (c.next_tick <= now) c.next_tick = now + c.interval;
        any = true;
      }
      next = std::min(next, c.next_tick);
    }
  }
  L().next_timer = next;
  L().timers_dirty = false;
  return any;
}

// Delivers one event. Returns true for a commit without callback, with its
// panel (or menu bar) and control (or item).
bool DispatchOne(Event& ev, int* out_panel, int* out_ctrl) {
  switch (ev.target) {
    case Event::Target::Call:
      if (ev.call) ev.call();
      return false;
    case Event::Target::Menu: {
      if (ev.user && PanelBlocked(ev.panel)) return false;
      const UiMenuBar* bar = UiFindMenuBar(ev.menu_bar);
      const UiMenuItem* item = bar ? bar->Item(ev.item) : nullptr;
      if (!item) return false;
      if (item->callback) {
        MenuCallbackPtr fn = item->callback;
        fn(ev.menu_bar, ev.item, item->callback_data, ev.panel);
        return false;
      }
      *out_panel = ev.menu_bar;
      *out_ctrl = ev.item;
      return true;
    }
    case Event::Target::Panel: {
      if (ev.user && PanelBlocked(ev.panel)) return false;
      const UiPanel* p = UiFindPanel(ev.panel);
      if (!p) return false;
      int swallowed = 0;
      if (p->callback) {
        PanelCallbackPtr fn = p->callback;
        const std::vector<std::string>* saved = g_dropped_files;
        g_dropped_files = &ev.files;
        swallowed = fn(ev.panel, ev.event, p->callback_data, ev.data1, ev.data2);
        g_dropped_files = saved;
      }
      if (!swallowed && ev.after) ev.after();
      return false;
    }
    case Event::Target::Ctrl: {
      if (ev.key_to_active_panel) {
        ev.panel = M().active_panel;
        if (!ev.panel) return false;
        const UiPanel* ap = UiFindPanel(ev.panel);
        ev.control = ap ? ap->active_ctrl : 0;
      }
      if (ev.user && PanelBlocked(ev.panel)) return false;
      const UiPanel* p = UiFindPanel(ev.panel);
      if (!p) return false;
      int swallowed = 0;
      const UiControl* c = ev.control ? p->Ctrl(ev.control) : nullptr;
      if (ev.control && !c) return false;
      bool has_callback = false;
      if (c && c->callback) {
        has_callback = true;
        CtrlCallbackPtr fn = c->callback;
        swallowed = fn(ev.panel, ev.control, ev.event, c->callback_data, ev.data1, ev.data2);
      } else if (!c && p->callback) {
        // A key for a panel without an active control goes to the panel.
        has_callback = true;
        PanelCallbackPtr fn = p->callback;
        swallowed = fn(ev.panel, ev.event, p->callback_data, ev.data1, ev.data2);
      }
      if (!swallowed) {
        if (ev.event == EVENT_KEYPRESS) ApplyKey(ev.panel, ev.data1);
        if (ev.after) ev.after();
      }
      if (!has_callback && ev.event == EVENT_COMMIT && c) {
        *out_panel = ev.panel;
        *out_ctrl = ev.control;
        return true;
      }
      return false;
    }
  }
  return false;
}

// One pass of the poll. Returns true (with the outputs) for a commit without
// callback when `allow_return`; otherwise such commits stay queued.
// Delivers the queued events. Returns true (with the outputs) for a commit
// without callback when `allow_return`; otherwise such commits stay queued.
bool DispatchQueue(bool allow_return, int* out_panel, int* out_ctrl, bool* activity) {
  if (L().queue.empty()) return false;  // (a deque allocates even empty)
  std::deque<Event> held;
  int budget = 10000;  // a callback that keeps queueing cannot hold the poll forever
  bool found = false;
  while (!L().queue.empty() && budget-- > 0) {
    Event ev = std::move(L().queue.front());
    L().queue.pop_front();
    *activity = true;
    int p = 0, c = 0;
    if (DispatchOne(ev, &p, &c)) {
      if (allow_return) {
        *out_panel = p;
        *out_ctrl = c;
        found = true;
        break;
      }
      Event commit;
      commit.target = ev.target == Event::Target::Menu ? Event::Target::Menu : Event::Target::Ctrl;
      commit.event = EVENT_COMMIT;
      commit.panel = ev.panel;
      commit.control = ev.control;
      commit.menu_bar = ev.menu_bar;
      commit.item = ev.item;
      held.push_back(std::move(commit));
    }
  }
  while (!held.empty()) {
    L().queue.push_front(std::move(held.back()));
    held.pop_back();
  }
  return found;
}

// One pass of the poll: the view, descriptors and deferred calls, timers,
// the queue; then, when the queue is empty, the poll hook (the script
// runner plays its next step) and what that step queued.
bool PollPass(bool allow_return, int* out_panel, int* out_ctrl, bool* activity);

bool PollOnce(bool allow_return, int* out_panel, int* out_ctrl, bool* activity) {
  const bool found = PollPass(allow_return, out_panel, out_ctrl, activity);
  if (found || *activity) L().last_activity = Timer();
  return found;
}

bool PollPass(bool allow_return, int* out_panel, int* out_ctrl, bool* activity) {
  EnsureWakePipe();
  if (M().view && M().view->ProcessEvents()) *activity = true;
  if (DrainWakePipe()) *activity = true;
  if (!L().fds.empty() && ServeFds(0.0)) *activity = true;
  if (RunCallsAfterPopups()) *activity = true;
  if (CheckTimers()) *activity = true;
  if (DispatchQueue(allow_return, out_panel, out_ctrl, activity)) return true;
  if (L().queue.empty() && M().poll_hook) {
    std::function<bool()> hook = M().poll_hook;
    if (hook()) *activity = true;
    return DispatchQueue(allow_return, out_panel, out_ctrl, activity);
  }
  return false;
}

double SleepSeconds(int level) {
  switch (level) {
    case VAL_SLEEP_LITTLE: return 0.001;
    case VAL_SLEEP_MORE: return 0.020;
    default: return 0.005;
  }
}

// A loop that has been quiet for this long waits up to its idle wait.
constexpr double kIdleWaitAfter = 0.25;

void IdleSleep() {
  double dur = SleepSeconds(L().sleep_policy);
  if (L().idle_wait > dur && Timer() - L().last_activity >= kIdleWaitAfter) dur = L().idle_wait;
  double next = NextTimerDue();
  if (std::isfinite(next)) dur = std::clamp(next - Timer(), 0.0, dur);
  if (FakeClockInstalled()) {
    // No real waiting under the fake clock: the sleep passes as fake time.
    if (dur > 0) AdvanceFakeClock(dur);
    return;
  }
  ServeFds(dur);
}

void DefaultSignalAction() {
  struct sigaction sa {};
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

void Queue(Event ev) { L().queue.push_back(std::move(ev)); }
void QueueFront(Event ev) { L().queue.push_front(std::move(ev)); }
bool QueueEmpty() { return L().queue.empty(); }

void DropEventsOf(int panel, int control) {
  auto& q = L().queue;
  q.erase(std::remove_if(q.begin(), q.end(),
                         [&](const Event& e) {
                           return e.target != Event::Target::Call && e.panel == panel &&
                                  (control == 0 || e.control == control) &&
                                  e.target != Event::Target::Menu;
                         }),
          q.end());
}

void DropMenuEventsOf(int menu_bar) {
  auto& q = L().queue;
  q.erase(std::remove_if(q.begin(), q.end(),
                         [&](const Event& e) {
                           return e.target == Event::Target::Menu && e.menu_bar == menu_bar;
                         }),
          q.end());
}

void ArmTimer(UiControl& c) {
  c.next_tick = Timer() + c.interval;
  TimersChanged();
}

void TimersChanged() { L().timers_dirty = true; }

void ResetEvents() {
  L().queue.clear();
  L().sleep_policy = VAL_SLEEP_SOME;
  L().idle_wait = 0.0;
  L().last_activity = -std::numeric_limits<double>::infinity();
  L().quit_requested = false;
  L().quit_code = 0;
  L().timers_suspended = false;
  L().timers_dirty = true;
  L().fds.clear();
  L().after_popups.clear();
  {
    std::lock_guard<std::mutex> lock(g_deferred_mutex);
    Deferred().clear();
  }
  if (L().signals_installed) {
    DefaultSignalAction();
    L().signals_installed = false;
  }
  L().signal_fn = nullptr;
  g_signals_pending.store(0);
  g_termination.store(0);
  g_end_requested.store(false);
  M().poll_hook = nullptr;
}

}  // namespace uiimpl

using namespace uiimpl;

int GetUserEvent(int wait, int* panel_or_menu_bar, int* control_or_item) {
  int p = 0, c = 0;
  for (;;) {
    bool act = false;
    if (PollOnce(true, &p, &c, &act)) break;
    if (!act) {
      IdleSleep();
      if (PollOnce(true, &p, &c, &act)) break;
    }
    if (!wait || (L().quit_requested && L().run_depth > 0)) {
      if (panel_or_menu_bar) *panel_or_menu_bar = 0;
      if (control_or_item) *control_or_item = 0;
      return 0;
    }
  }
  if (panel_or_menu_bar) *panel_or_menu_bar = p;
  if (control_or_item) *control_or_item = c;
  return EVENT_COMMIT;
}

int RunUserInterface() {
  ++L().run_depth;
  while (!L().quit_requested) {
    bool act = false;
    int p = 0, c = 0;
    if (PollOnce(true, &p, &c, &act)) continue;  // a commit nobody takes is dropped
    if (L().quit_requested) break;
    if (!act) IdleSleep();
  }
  L().quit_requested = false;
  --L().run_depth;
  return L().quit_code;
}

bool UiRunUserInterfaceActive() { return L().run_depth > 0; }

int QuitUserInterface(int code) {
  if (L().run_depth == 0) return 0;  // nothing to end
  L().quit_requested = true;
  L().quit_code = code;
  return 0;
}

int ProcessSystemEvents() {
  bool act = false;
  int p = 0, c = 0;
  PollOnce(false, &p, &c, &act);
  return 0;
}

int ProcessDrawEvents() {
  Notify(UiChangeKind::DrawRequest);
  return 0;
}

int FakeKeystroke(int key) {
  if (key <= 0) return Fail(UIE_BAD_ARGUMENT, "FakeKeystroke", "key code " + std::to_string(key));
  Event ev;
  ev.target = Event::Target::Ctrl;
  ev.event = EVENT_KEYPRESS;
  ev.key_to_active_panel = true;
  ev.user = true;
  ev.data1 = key;
  Queue(std::move(ev));
  return 0;
}

int SetSleepPolicy(int level) {
  if (level < VAL_SLEEP_LITTLE || level > VAL_SLEEP_MORE)
    return Fail(UIE_BAD_VALUE, "SetSleepPolicy", "level " + std::to_string(level));
  int old = L().sleep_policy;
  L().sleep_policy = level;
  return old;
}

int GetSleepPolicy() { return L().sleep_policy; }

int SetIdleWait(double max_seconds) {
  if (!std::isfinite(max_seconds) || max_seconds < 0.0 || max_seconds > 1.0)
    return Fail(UIE_BAD_VALUE, "SetIdleWait", std::to_string(max_seconds) + " s");
  L().idle_wait = max_seconds;
  return 0;
}

double GetIdleWait() { return L().idle_wait; }

int RegisterPollFd(int fd, short events, std::function<void(int fd, short revents)> fn) {
  if (fd < 0 || !fn) return Fail(UIE_BAD_ARGUMENT, "RegisterPollFd", "descriptor or function");
  EnsureWakePipe();
  int id = L().next_fd_id++;
  L().fds.push_back(PollFd{id, fd, events, std::move(fn)});
  return id;
}

int UnregisterPollFd(int id) {
  auto& f = L().fds;
  auto it = std::find_if(f.begin(), f.end(), [&](const PollFd& x) { return x.id == id; });
  if (it == f.end()) return Fail(UIE_BAD_ARGUMENT, "UnregisterPollFd", "id " + std::to_string(id));
  f.erase(it);
  return 0;
}

void PostDeferredCall(std::function<void()> fn) {
  if (!fn) return;
  EnsureWakePipe();
  {
    std::lock_guard<std::mutex> lock(g_deferred_mutex);
    Deferred().push_back(std::move(fn));
  }
  Wake(0);
}

void PostCallWhenNoPopup(std::function<void()> fn) {
  if (fn) L().after_popups.push_back(std::move(fn));
}

int SetSignalCallback(std::function<void(int signo)> fn) {
  EnsureWakePipe();
  L().signal_fn = std::move(fn);
  if (L().signal_fn) {
    if (g_wake[1] < 0) return Fail(UIE_NOT_SUPPORTED, "SetSignalCallback", "no self-pipe");
    struct sigaction sa {};
    sa.sa_handler = QvUiSignalHandler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    L().signals_installed = true;
  } else {
    if (L().signals_installed) {
      DefaultSignalAction();
      L().signals_installed = false;
    }
    // The program is done with its signals: the next run starts afresh.
    g_signals_pending.store(0);
    g_termination.store(0);
    g_end_requested.store(false);
  }
  return 0;
}

int TerminationRequested() {
  const int signo = g_termination.load();
  return signo ? signo : g_end_requested.load() ? kEndRequestedByProgram : 0;
}

bool UiDeliverSignal(int signo) {
  if (!L().signal_fn || signo <= 0 || signo >= 32) return false;
  EnsureWakePipe();
  NoteSignal(signo);
  return true;
}

bool UiModalWaitEnds() {
  ServeSignals();
  return g_termination.load() != 0 || g_end_requested.load();
}

void UiServeDuringModalWait() {
  if (UiModalWaitEnds()) return;
  ServeFds(0, true);
}

void RequestProgramEnd() { g_end_requested.store(true); }

int ResetTimer(int panel, int control) {
  int st = 0;
  if (panel == 0) {
    for (auto& [h, p] : M().panels)
      for (UiControl& c : p->controls)
        if (c.kind == CTRL_TIMER) ArmTimer(c);
    return 0;
  }
  UiControl* c = Ctrl(panel, control, "ResetTimer", &st);
  if (!c) return st;
  if (c->kind != CTRL_TIMER) return Fail(UIE_NOT_SUPPORTED, "ResetTimer", "not a timer control");
  ArmTimer(*c);
  return 0;
}

int SuspendTimerCallbacks() {
  L().timers_suspended = true;
  TimersChanged();
  return 0;
}

int ResumeTimerCallbacks() {
  L().timers_suspended = false;
  TimersChanged();
  return 0;
}

}  // namespace qv
