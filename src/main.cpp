// Start-up: settings, the window, setup, the event loop; a restart re-executes the program.
#include <gtk/gtk.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

#include "app/app.hpp"
#include "service_settings.hpp"
#include "shell/gtk_shell.hpp"

namespace {

[[noreturn]] void start_failed(const std::string& error) {
  std::fprintf(stderr, "Corvane 启动失败: %s\n", error.c_str());
  std::exit(101);
}

// The settings are built on a thread of their own with an 8 MiB stack, and start-up waits for it.
corvane::WindowSettings build_settings() {
  struct Job {
    std::optional<corvane::WindowSettings> settings;
    std::string error;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8u << 20);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "settings");
        try {
          j->settings = corvane::default_window_settings();
        } catch (const std::exception& e) {
          j->error = e.what();
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_join(thread, nullptr);
  if (!job.settings) {
    std::fprintf(stderr, "failed to build the application settings: %s\n", job.error.c_str());
    std::exit(101);
  }
  return std::move(*job.settings);
}

// The executable's path as started. A restart runs what is at this path now, so that a restart after an
// update starts the new executable (/proc/self/exe keeps naming the replaced one).
std::string executable_path() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return "/proc/self/exe";
  return std::string(buf, static_cast<size_t>(n));
}

// Runs the executable again in place of this process; returns only when that failed.
void relaunch(const std::string& exe, char** argv) {
  execv(exe.c_str(), argv);
  execv("/proc/self/exe", argv);  // the file is gone from its path: start this image again
  std::fprintf(stderr, "Corvane: restart failed: %s\n", std::strerror(errno));
}

}  // namespace

int main(int argc, char** argv) {
  // Every terminal's reader thread would get an arena of its own, each keeping what its output once took
  // after the tab is gone; the page's large batches go back to the system as soon as they are sent. Ten
  // flooding tabs then left no growth here from round to round.
  mallopt(M_ARENA_MAX, 2);
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  // The main thread keeps the process's own name: renaming it would rename the process for ps and pkill.
  const std::string exe = executable_path();

  corvane::WindowSettings settings = build_settings();

  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = gdk_get_display_arg_name();
    if (!display) display = std::getenv("DISPLAY");
    start_failed(std::string("cannot open display: ") + (display ? display : ""));
  }

  bool restart = false;
  {
    corvane::GtkShell shell(std::move(settings));
    corvane::App app(shell);
    app.update_target = exe;
    corvane::apply_service_settings(app, argc, argv);
    if (auto r = shell.open(app); !r) start_failed(r.error().full());
    // Setup runs once, after the window exists and before the loop serves the page's first call.
    corvane::setup_app(app);
    shell.run();

    shell.close();
    restart = shell.restart_requested();
    app.shutdown(corvane::App::kShutdownBound, [&] {
      if (restart) relaunch(exe, argv);
    });
    shell.destroy_window();
  }

  if (restart) {
    relaunch(exe, argv);
    return 1;
  }
  return 0;
}
