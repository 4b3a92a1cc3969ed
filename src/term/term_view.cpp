/*
 * Runs the ncurses status view on two tasks that share Impl under one mutex. The run task turns
 * the ViewModel into a Layout grid drawn into stdscr whenever Update marks it dirty or a Starting
 * frame is due, then triggers a limiter::Exec built with kRepaintInterval, whose repaint pushes
 * stdscr to the terminal. The input task polls stdin and the context's wake fd, drains keys, quits
 * on Ctrl+C and forces a full repaint on Ctrl+R or a resize. Shutdown sets stop and waits until
 * run has closed the limiter and restored the terminal; the destructor then joins both tasks.
 */
#include "term/term_view.h"

#include <langinfo.h>
#include <locale.h>
#include <poll.h>
#include <unistd.h>

#define NCURSES_WIDECHAR 1
#include <curses.h>
#include <term.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "term/layout.h"

namespace zenmar::term {
namespace {

using namespace std::chrono_literals;

// The limiter keeps a slow console (a router's serial line at 115200 baud
// moves a full 80x24 screen in about 0.2 s) from spending its time
// repainting.
constexpr auto kRepaintInterval = 2s;
// The "Starting" dots move once a second.
constexpr auto kStartingFrame = 1s;
// The input task looks for a pending resize at least this often: the
// SIGWINCH that tells ncurses about it may interrupt another thread.
constexpr int kInputPollMs = 200;

constexpr wint_t kCtrlC = 3;
constexpr wint_t kCtrlR = 18;

enum Pair : short { kBlue = 1, kGreen, kRed, kYellow };

// Warn, for example, becomes A_BOLD with the yellow pair; pair 0 is the terminal's default colors,
// so without color support only the bold remains.
void style_attr(Style s, attr_t& attr, short& pair) {
  attr = A_NORMAL;
  pair = 0;
  switch (s) {
    case Style::Plain: break;
    case Style::Label: attr = A_BOLD; pair = kBlue; break;
    case Style::Good: attr = A_BOLD; pair = kGreen; break;
    case Style::Bad: attr = A_BOLD; pair = kRed; break;
    case Style::Warn: attr = A_BOLD; pair = kYellow; break;
    case Style::Red: pair = kRed; break;
    case Style::Blue: pair = kBlue; break;
  }
  if (!has_colors()) pair = 0;
}

bool utf8_locale() {
  // The codeset name is accepted in either spelling.
  const char* cs = nl_langinfo(CODESET);
  return cs && (std::strcmp(cs, "UTF-8") == 0 || std::strcmp(cs, "utf8") == 0);
}

// The message goes to stderr as well as into the returned Error.
Error fail(std::string text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  return Error(std::move(text));
}

}  // namespace

struct TermView::Impl {
  TermView* owner = nullptr;
  Context ctx = Context::background();
  std::function<void()> on_quit;
  SCREEN* screen = nullptr;

  std::mutex mu;  // every ncurses call, and the fields below
  std::condition_variable_any cv;
  ViewModel vm = NewViewModel();
  bool dirty = true;
  bool stop = false;
  // Set once the terminal has been given back; repaint and input then do nothing, and
  // shutdown_and_wait waits on it.
  bool restored = false;
  int tick = 0;  // "Starting" frames drawn
  bool full_repaint = false;

  std::unique_ptr<limiter::Exec> limit;
  Task run_task;
  Task input_task;

  // Caller holds mu. werase has already cleared the window, so blank plain cells are skipped; tail
  // cells are skipped because ncurses fills a wide character's second column itself, and a wide
  // character in the last visible column is dropped since it cannot fit.
  void draw_locked() {
    int ncols = COLS, nrows = LINES;
    Grid g = Layout(vm, ncols, nrows, tick);
    werase(stdscr);
    for (int y = 0; y < std::min(nrows, g.height()); ++y) {
      for (int x = 0; x < std::min(ncols, g.width()); ++x) {
        const Cell& c = g.at(x, y);
        if (c.tail || (c.ch == U' ' && !c.mark && c.style == Style::Plain)) continue;
        if (CharWidth(c.ch) == 2 && x + 1 >= ncols) continue;
        // A mark of 0 ends the string right after the base character, so only a marked space
        // carries two characters.
        wchar_t text[3] = {static_cast<wchar_t>(c.ch), static_cast<wchar_t>(c.mark), 0};
        attr_t attr;
        short pair;
        style_attr(c.style, attr, pair);
        cchar_t cc;
        setcchar(&cc, text, attr, pair, nullptr);
        mvwadd_wch(stdscr, y, x, &cc);  // ERR in the very last cell is harmless
      }
    }
  }

  void repaint() {
    std::lock_guard lock(mu);
    if (restored) return;
    // clearok on curscr makes the next update redraw every cell instead of only the differences.
    if (full_repaint) clearok(curscr, TRUE);
    full_repaint = false;
    wnoutrefresh(stdscr);
    doupdate();
  }

  void run() {
    std::unique_lock lock(mu);
    auto next_frame = std::chrono::steady_clock::now();
    std::stop_token st = ctx.stop_token();
    while (!stop && !ctx.done()) {
      auto now = std::chrono::steady_clock::now();
      bool frame = !vm.started && now >= next_frame;
      if (dirty || frame) {
        draw_locked();
        dirty = false;
        if (!vm.started) {
          ++tick;
          next_frame = now + kStartingFrame;
        }
        limit->Trigger();
      }
      // Once started, the wait ends only on notify, stop or the stop token; before that it wakes
      // for the next dot frame.
      auto until = vm.started ? now + 1h : next_frame;
      cv.wait_until(lock, st, until, [&] { return stop || dirty; });
    }
    // The limiter's task takes mu: stop it before restoring.
    lock.unlock();
    limit->Close();
    lock.lock();
    werase(stdscr);
    wrefresh(stdscr);
    endwin();
    delscreen(screen);
    screen = nullptr;
    restored = true;
    // Wakes shutdown_and_wait, which blocks until restored is set.
    cv.notify_all();
  }

  void input() {
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {ctx.wake_fd(), POLLIN, 0}};
    for (;;) {
      ::poll(fds, fds[1].fd >= 0 ? 2 : 1, kInputPollMs);
      if (ctx.done()) return;
      std::vector<std::pair<int, wint_t>> events;
      {
        std::lock_guard lock(mu);
        if (restored || stop) return;
        wint_t ch;
        int r;
        while ((r = wget_wch(stdscr, &ch)) != ERR) events.emplace_back(r, ch);
      }
      // Keys are handled after the lock is released because Shutdown takes mu and waits for run.
      for (auto [r, ch] : events) {
        if (r == OK && ch == kCtrlC) {
          owner->Shutdown();
          if (on_quit) on_quit();
          return;
        }
        if ((r == OK && ch == kCtrlR) || (r == KEY_CODE_YES && ch == KEY_RESIZE)) {
          {
            std::lock_guard lock(mu);
            full_repaint = true;
            dirty = true;  // a resize changes what fits
            cv.notify_all();
          }
          limit->Trigger();
        }
      }
    }
  }

  void shutdown_and_wait() {
    std::unique_lock lock(mu);
    stop = true;
    cv.notify_all();
    cv.wait(lock, [&] { return restored; });
  }
};

// A view whose Impl was never set has no tasks to stop.
TermView::~TermView() {
  if (!impl_) return;
  Shutdown();
  impl_->input_task.join();
  impl_->run_task.join();
}

// Replacing the model and setting dirty wakes run, which redraws on its next pass.
void TermView::Update(ViewModel vm) {
  std::lock_guard lock(impl_->mu);
  impl_->vm = std::move(vm);
  impl_->dirty = true;
  impl_->cv.notify_all();
}

void TermView::Shutdown() {
  closed_.store(true);
  impl_->shutdown_and_wait();
}

Result<std::unique_ptr<TermView>> NewTermView(const Context& ctx, std::function<void()> on_quit) {
  if (!::isatty(STDOUT_FILENO)) return tl::unexpected(fail("status view: standard output is not a terminal"));
  const char* term = std::getenv("TERM");
  if (!term || !*term) return tl::unexpected(fail("status view: TERM is not set"));
  int err = 0;
  // setupterm only checks that the terminal description loads; del_curterm frees it because
  // newterm loads its own.
  if (setupterm(term, STDOUT_FILENO, &err) != OK)
    return tl::unexpected(fail(base::sprintf("status view: terminal %q is not usable", term)));
  del_curterm(cur_term);

  // The labels are UTF-8 text; under a non-UTF-8 locale ncursesw would
  // blank every wide character.
  if (!utf8_locale()) setlocale(LC_CTYPE, "");
  if (!utf8_locale()) setlocale(LC_CTYPE, "C.UTF-8");

  std::unique_ptr<TermView> view(new TermView());
  auto impl = std::make_unique<TermView::Impl>();
  impl->owner = view.get();
  impl->ctx = ctx.child();
  impl->on_quit = std::move(on_quit);
  impl->screen = newterm(term, stdout, stdin);
  if (!impl->screen) return tl::unexpected(fail(base::sprintf("status view: cannot open terminal %q", term)));
  set_term(impl->screen);
  raw();  // Ctrl+C arrives as a key, not as SIGINT
  noecho();
  nonl();
  keypad(stdscr, TRUE);
  nodelay(stdscr, TRUE);
  curs_set(0);
  if (has_colors()) {
    start_color();
    // -1 keeps the terminal's own background where supported, otherwise black.
    short bg = use_default_colors() == OK ? -1 : COLOR_BLACK;
    init_pair(kBlue, COLOR_BLUE, bg);
    init_pair(kGreen, COLOR_GREEN, bg);
    init_pair(kRed, COLOR_RED, bg);
    init_pair(kYellow, COLOR_YELLOW, bg);
  }
  werase(stdscr);
  // The first refresh then paints the whole screen.
  clearok(curscr, TRUE);

  TermView::Impl* p = impl.get();
  // The limiter and the tasks hold the raw Impl pointer; it lives in the view, whose destructor
  // joins both tasks before the Impl goes away.
  impl->limit = std::make_unique<limiter::Exec>(impl->ctx, kRepaintInterval, [p] { p->repaint(); });
  view->impl_ = std::move(impl);
  // Started only after impl_ is set, since a Ctrl+C in input calls owner->Shutdown, which goes
  // through impl_.
  p->run_task = go([p] { p->run(); });
  p->input_task = go([p] { p->input(); });
  return view;
}

}  // namespace zenmar::term
